import {
  defer_proposal, reject_proposal, restore_proposal, save_classification, undo_confirmation, type AiProposal,
} from "../../api/confirmation";
import { useI18n } from "../../services/i18n";
import { bump } from "../../services/refresh";
import { own_kind_payload, shown_error } from "../../services/proposal_review";
import type { ProposalEditor, ReviewNotes } from "./use_proposal_editor";
import type { ReviewData } from "./use_review_data";
import type { Place, Receipt, ReviewFeedbackState } from "./use_review_feedback";
import type { ReviewFilters } from "./use_review_filters";

export const announce_records = () => bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "brief");

/** The actions on one proposal; each answers beside its control and reads the queue again after. */
export function useReviewActions({ feedback, data, filters, editor, notes }: {
  feedback: ReviewFeedbackState; data: ReviewData; filters: ReviewFilters; editor: ProposalEditor; notes: ReviewNotes;
}) {
  const { t } = useI18n();

  const run = async (action: () => Promise<void>, at: Place = "detail") => {
    feedback.set_feedback_at(at);
    feedback.set_busy(true);
    feedback.set_error("");
    feedback.set_decided("");
    try {
      await action();
    } catch (failure) {
      feedback.set_error(shown_error((failure as Error).message));
    } finally {
      feedback.set_busy(false);
      await data.load();
    }
  };

  const save_open = async (item: AiProposal) => {
    const chosen = editor.open_cls(item);
    const payload = own_kind_payload({ ...item, kind: chosen.kind }, editor.editor_json(), editor.title.trim());
    const saved = await save_classification(item, editor.title.trim(), payload, chosen.kind, chosen.work_id);
    data.set_proposals((list) => list.map((entry) => (entry.id === saved.id ? saved : entry)));
    return saved;
  };

  const later = (item: AiProposal) => run(async () => {
    const saved = await save_open(item);
    await defer_proposal(saved, notes.note_of(item));
    notes.forget(item.id);
    feedback.set_decided(`${t("aiReview.keptForLater")}${item.title}`);
    bump("proposals", "inbox", "brief");
  });

  const decline = (item: AiProposal) => run(async () => {
    await reject_proposal(item, editor.reason, notes.note_of(item));
    notes.forget(item.id);
    feedback.set_decided(`${t("aiReview.suggestionDeclined")}${item.title}`);
    bump("proposals", "inbox", "brief");
  });

  const undo = (done: Receipt) => run(async () => {
    await undo_confirmation(done.result.receipt_id);
    feedback.set_receipt({ ...done, undone: true });
    announce_records();
  }, feedback.feedback_at);

  const restore = (item: AiProposal) => run(async () => {
    await restore_proposal(item);
    filters.set_status("pending");
    filters.set_run_filter("all");
    filters.set_selected_id(item.id);
    bump("proposals");
  });

  const save_draft = (item: AiProposal) => run(async () => {
    await save_open(item);
  });

  // A retry of the run chosen in the filter is followed to the run it made.
  const retried = (run_id: unknown) => {
    if (filters.run_filter !== "all" && typeof run_id === "number") filters.set_run_filter(String(run_id));
    void data.load();
  };

  return { run, save_open, later, decline, undo, restore, save_draft, retried };
}

export type ReviewActions = ReturnType<typeof useReviewActions>;
