import { useProposalEditor, useReviewNotes } from "./use_proposal_editor";
import { useReviewActions } from "./use_review_actions";
import { useReviewConfirm } from "./use_review_confirm";
import { useReviewData } from "./use_review_data";
import { useReviewDialog } from "./use_review_dialog";
import { useReviewFeedback } from "./use_review_feedback";
import { useReviewFilters } from "./use_review_filters";
import { useReviewQueue } from "./use_review_queue";
import { useReviewSnapshots } from "./use_review_snapshots";

export interface ReviewScope { focusId?: number; workId?: number; runId?: number }

function useReviewBase({ focusId, workId, runId }: ReviewScope) {
  const feedback = useReviewFeedback();
  const filters = useReviewFilters(focusId, runId);
  const data = useReviewData(focusId, feedback.set_error, filters.set_status);
  const queue = useReviewQueue(filters, data.proposals, data.runs.list, workId, runId);
  const editor = useProposalEditor(queue.current, feedback.set_error);
  const notes = useReviewNotes();
  const snapshots = useReviewSnapshots(queue.current);
  return { feedback, filters, data, queue, editor, notes, snapshots };
}

export type ReviewBase = ReturnType<typeof useReviewBase>;

/** Everything the review queue holds, and what it can do. */
export function useReview(scope: ReviewScope) {
  const base = useReviewBase(scope);
  const actions = useReviewActions(base);
  const confirm = useReviewConfirm(base, actions);
  const dialog = useReviewDialog(base.feedback.set_busy, base.filters.untick);
  return { ...base, actions, confirm, dialog };
}

export type Review = ReturnType<typeof useReview>;
