import { EmptyState } from "../../components/EmptyState";
import { useI18n } from "../../services/i18n";
import { AnalysisStatus } from "./AnalysisStatus";
import { ReviewDetail } from "./ReviewDetail";
import { ReviewDialog } from "./ReviewDialog";
import { ReviewFeedback } from "./ReviewFeedback";
import { ReviewBar, ReviewHeader, ReviewList } from "./ReviewQueueParts";
import { proposal_summary } from "../../services/proposal_review";
import { useReview } from "./use_review";
import { feedback_place } from "./use_review_feedback";

/** The secretary's suggestions: read, adjust, defer, decline, confirm one or a group, resolve and delete. */
export function ReviewSection({ focusId, workId, runId }: { focusId?: number; workId?: number; runId?: number }) {
  const { t, lang } = useI18n();
  const review = useReview({ focusId, workId, runId });
  const { queue, editor, data } = review;
  const { current, visible } = queue;
  const summary = current
    ? proposal_summary({ ...current, ...(editor.cls ?? {}), payload_json: editor.editor || current.payload_json }, data.works, lang === "en-US", data.experts)
    : null;
  const shown_at = feedback_place(review.feedback.feedback_at, visible.length > 0 && queue.pending_visible.length > 1, visible.length > 0 && current !== null);
  const feedback = <ReviewFeedback review={review} place={shown_at} />;

  return (
    <section className="review-queue" data-testid="review-queue">
      <ReviewHeader review={review} workId={workId} />
      <p className="hint">{t("aiReview.safetyNote")}</p>
      <AnalysisStatus runs={data.runs.list} runFilter={review.filters.run_filter} considered={queue.considered} workId={workId} memory={data.memory}
        onChanged={() => void data.load()} onRetried={review.actions.retried} />
      {shown_at === "top" && feedback}
      <ReviewBar review={review} />
      {visible.length === 0 ? (
        <EmptyState title={t("aiReview.empty")} description={`${t("aiReview.lastSevenDays")} · ${t("aiReview.emptyHint")}`} />
      ) : (
        <div className="review-queue__body">
          <ReviewList review={review} feedback={shown_at === "group" && feedback} />
          {current && summary && <ReviewDetail review={review} current={current} summary={summary} feedback={shown_at === "detail" && feedback} />}
        </div>
      )}
      <ReviewDialog review={review} />
    </section>
  );
}
