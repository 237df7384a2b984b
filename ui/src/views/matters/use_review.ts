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

/** Everything the review queue holds, and what it can do. */
export function useReview({ focusId, workId, runId }: ReviewScope) {
  const feedback = useReviewFeedback();
  const filters = useReviewFilters(focusId, runId);
  const data = useReviewData(focusId, feedback.set_error, filters.set_status);
  const queue = useReviewQueue(filters, data.proposals, data.runs.list, workId, runId);
  const editor = useProposalEditor(queue.current, feedback.set_error);
  const notes = useReviewNotes();
  const snapshots = useReviewSnapshots(queue.current);
  const actions = useReviewActions({ feedback, data, filters, editor, notes });
  const confirm = useReviewConfirm({ data, filters, queue, editor, notes, snapshots, feedback }, actions);
  const dialog = useReviewDialog(feedback.set_busy, filters.untick);
  return { feedback, filters, data, queue, editor, notes, snapshots, actions, confirm, dialog };
}
