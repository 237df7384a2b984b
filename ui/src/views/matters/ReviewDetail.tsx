import type { ReactNode } from "react";
import type { AiProposal } from "../../api/confirmation";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { code_label } from "../../services/codes";
import { useI18n } from "../../services/i18n";
import { RoundPanel } from "../../components/RoundPanel";
import { ProposalPreview } from "./ProposalFields";
import { payload_of, type Expert, type Summary } from "../../services/proposal_review";

/** The open proposal with the way to the previous and next; pending, the review of it, else what became of it. */
export function ReviewDetail({ current, kind, summary, visible, position, set_selected_id, busy, onDelete, feedback, children }: {
  current: AiProposal; kind: string; summary: Summary; visible: readonly AiProposal[]; position: number;
  set_selected_id: (id: number | null) => void; busy: boolean; onDelete: () => void; feedback: ReactNode; children: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <Card
      className="review-detail"
      testId="review-detail"
      level={4}
      title={current.title}
      subtitle={[code_label("proposal_kind", kind), summary.action, summary.scope, summary.time].filter(Boolean).join(" · ")}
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
      {children}
      {feedback}
      <div className="review-detail__foot">
        <Button kind="quiet" size="s" disabled={busy} onClick={onDelete}>{t("aiReview.deleteRecord")}</Button>
      </div>
    </Card>
  );
}

/** What became of a decided proposal, with its details on request. */
export function SettledReview({ current, adjusting, set_adjusting, works, experts, busy, onResolve }: {
  current: AiProposal; adjusting: boolean; set_adjusting: (adjusting: boolean) => void; works: Work[]; experts: Expert[];
  busy: boolean; onResolve: () => void;
}) {
  const { t } = useI18n();
  return (
    <>
      <p className="hint">{current.status === "resolved" ? t("aiReview.resolvedHint")
        : current.status === "completed" ? t("aiReview.roundOver") : t("aiReview.readOnly")}</p>
      <Button kind="quiet" size="s" onClick={() => set_adjusting(!adjusting)}>{adjusting ? t("aiReview.hideDetails") : t("aiReview.viewDetails")}</Button>
      {adjusting && <ProposalPreview kind={current.kind} payload={payload_of(current)} works={works} experts={experts} />}
      {current.status === "confirmed" && (
        <Button kind="secondary" size="s" disabled={busy} onClick={onResolve}>
          {t("aiReview.insightResolved")}
        </Button>
      )}
    </>
  );
}
