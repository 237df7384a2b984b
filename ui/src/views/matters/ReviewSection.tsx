import { EmptyState } from "../../components/EmptyState";
import { useI18n } from "../../services/i18n";
import { AnalysisStatus } from "./AnalysisStatus";
import { PendingReview, type Decisions } from "./PendingReview";
import { ReviewDetail, SettledReview } from "./ReviewDetail";
import { ReviewDialog } from "./ReviewDialog";
import { ReviewFeedback } from "./ReviewFeedback";
import { ReviewBar, ReviewHeader, ReviewList } from "./ReviewQueueParts";
import { proposal_summary } from "../../services/proposal_review";
import { useReview } from "./use_review";
import { feedback_place } from "./use_review_feedback";

/** The secretary's suggestions: read, adjust, defer, decline, confirm one or a group, resolve and delete. */
export function ReviewSection({ focusId, workId, runId }: { focusId?: number; workId?: number; runId?: number }) {
  const { t, lang } = useI18n();
  const { feedback: answer, filters, data, queue, editor, notes, snapshots, actions, confirm, dialog } = useReview({ focusId, workId, runId });
  const { current, visible } = queue;
  const { busy } = answer;
  const summary = current
    ? proposal_summary({ ...current, ...(editor.cls ?? {}), payload_json: editor.editor || current.payload_json }, data.works, lang === "en-US", data.experts)
    : null;
  const shown_at = feedback_place(answer.feedback_at, visible.length > 0 && queue.pending_visible.length > 1, visible.length > 0 && current !== null);
  const feedback = <ReviewFeedback error={answer.error} receipt={answer.receipt} decided={answer.decided} busy={busy} feedback_ref={answer.feedback_ref}
    place={shown_at} onUndo={(receipt) => void actions.undo(receipt)} />;
  const decisions: Decisions = {
    confirm: confirm.confirm_open, later: actions.later, decline: actions.decline, restore: actions.restore, save_draft: actions.save_draft,
  };

  return (
    <section className="review-queue" data-testid="review-queue">
      <ReviewHeader workId={workId} work_title={workId ? data.works.find((w) => w.id === workId)?.title : undefined} busy={busy}
        onRefresh={() => void data.load()} />
      <p className="hint">{t("aiReview.safetyNote")}</p>
      <AnalysisStatus runs={data.runs.list} runFilter={filters.run_filter} considered={queue.considered} workId={workId} memory={data.memory}
        onChanged={() => void data.load()} onRetried={actions.retried} />
      {shown_at === "top" && feedback}
      <ReviewBar filters={filters} counts={queue.counts} run_choices={queue.run_choices} runs_error={data.runs.error} />
      {visible.length === 0 ? (
        <EmptyState title={t("aiReview.empty")} description={`${t("aiReview.lastSevenDays")} · ${t("aiReview.emptyHint")}`} />
      ) : (
        <div className="review-queue__body">
          <ReviewList queue={queue} group={filters.group} busy={busy} feedback={shown_at === "group" && feedback}
            onSelect={filters.set_selected_id} onTick={filters.tick} onConfirmGroup={() => void confirm.confirm_selected()} />
          {current && summary && (
            <ReviewDetail current={current} kind={editor.cls?.kind ?? current.kind} summary={summary} visible={visible} position={queue.position}
              set_selected_id={filters.set_selected_id} busy={busy} onDelete={() => dialog.ask("delete", current)} feedback={shown_at === "detail" && feedback}>
              {current.status === "pending" ? (
                <PendingReview current={current} editor={editor} notes={notes} snapshots={snapshots} data={data} busy={busy} decisions={decisions} />
              ) : (
                <SettledReview current={current} adjusting={editor.adjusting} set_adjusting={editor.set_adjusting} works={data.works} experts={data.experts}
                  busy={busy} onResolve={() => dialog.ask("resolve", current)} />
              )}
            </ReviewDetail>
          )}
        </div>
      )}
      <ReviewDialog dialog={dialog.dialog} busy={busy} close={dialog.close} finish={dialog.finish} />
    </section>
  );
}
