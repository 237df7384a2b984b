import type { ReactNode } from "react";
import type { AiProposal } from "../../api/confirmation";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { code_label } from "../../services/codes";
import { useI18n } from "../../services/i18n";
import { RoundPanel } from "../../components/RoundPanel";
import { PendingReview } from "./PendingReview";
import { ProposalPreview } from "./ProposalFields";
import { payload_of, type Summary } from "../../services/proposal_review";
import type { Review } from "./use_review";

/** The open proposal with the way to the previous and next; pending, the review of it, else what became of it. */
export function ReviewDetail({ review, current, summary, feedback }: { review: Review; current: AiProposal; summary: Summary; feedback: ReactNode }) {
  const { t } = useI18n();
  const { visible, position } = review.queue;
  const { set_selected_id } = review.filters;
  return (
    <Card
      className="review-detail"
      testId="review-detail"
      level={4}
      title={current.title}
      subtitle={[code_label("proposal_kind", review.editor.cls?.kind ?? current.kind), summary.action, summary.scope, summary.time].filter(Boolean).join(" · ")}
      actions={
        <div className="review-detail__nav">
          <span className="hint">{t("aiReview.counter", { current: position + 1, total: visible.length })}</span>
          <Button kind="quiet" size="s" disabled={position <= 0} onClick={() => set_selected_id(visible[position - 1]?.id ?? null)}>{t("aiReview.previous")}</Button>
          <Button kind="quiet" size="s" disabled={position >= visible.length - 1} onClick={() => set_selected_id(visible[position + 1]?.id ?? null)}>{t("aiReview.next")}</Button>
        </div>
      }
    >
      {current.analysis_run_id !== null && <p className="hint">{t("aiReview.sourceRun", { id: current.analysis_run_id })}</p>}
      {current.status !== "resolved" && <RoundPanel proposalId={current.id} />}
      {current.reason && <p><strong>{t("aiReview.reason")}</strong> {current.reason}</p>}
      {current.status === "pending" ? <PendingReview review={review} current={current} /> : <SettledReview review={review} current={current} />}
      {feedback}
      <div className="review-detail__foot">
        <Button kind="quiet" size="s" disabled={review.feedback.busy} onClick={() => review.dialog.ask("delete", current)}>{t("aiReview.deleteRecord")}</Button>
      </div>
    </Card>
  );
}

function SettledReview({ review, current }: { review: Review; current: AiProposal }) {
  const { t } = useI18n();
  const { adjusting, set_adjusting } = review.editor;
  const { works, experts } = review.data;
  return (
    <>
      <p className="hint">{current.status === "resolved" ? t("aiReview.resolvedHint")
        : current.status === "completed" ? t("aiReview.roundOver") : t("aiReview.readOnly")}</p>
      <Button kind="quiet" size="s" onClick={() => set_adjusting(!adjusting)}>{adjusting ? t("aiReview.hideDetails") : t("aiReview.viewDetails")}</Button>
      {adjusting && <ProposalPreview kind={current.kind} payload={payload_of(current)} works={works} experts={experts} />}
      {current.status === "confirmed" && (
        <Button kind="secondary" size="s" disabled={review.feedback.busy} onClick={() => review.dialog.ask("resolve", current)}>
          {t("aiReview.insightResolved")}
        </Button>
      )}
    </>
  );
}
