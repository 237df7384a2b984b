import { confirm_group, confirm_proposal, save_classification, type AiProposal } from "../../api/confirmation";
import { useI18n } from "../../services/i18n";
import { group_blocker, has_inferred_time, insight_problems, own_kind_payload, payload_of, proposal_summary } from "../../services/proposal_review";
import type { ProposalEditor, ReviewNotes } from "./use_proposal_editor";
import { announce_records, type ReviewActions } from "./use_review_actions";
import type { ReviewData } from "./use_review_data";
import type { ReviewFeedbackState } from "./use_review_feedback";
import type { ReviewFilters } from "./use_review_filters";
import type { ReviewQueue } from "./use_review_queue";
import type { ReviewSnapshots } from "./use_review_snapshots";

interface ConfirmParts {
  data: ReviewData; filters: ReviewFilters; queue: ReviewQueue; editor: ProposalEditor; notes: ReviewNotes;
  snapshots: ReviewSnapshots; feedback: ReviewFeedbackState;
}

/** Confirming the open proposal, or the ticked group at once; what needs the user's eye stops it first. */
export function useReviewConfirm({ data, filters, queue, editor, notes, snapshots, feedback }: ConfirmParts, { run, save_open }: ReviewActions) {
  const { t, lang } = useI18n();
  const en = lang === "en-US";
  const { works, experts } = data;
  const { loaded_token } = snapshots;

  const confirm_open = (item: AiProposal) => run(async () => {
    const payload = editor.editor_json();
    const chosen = editor.open_cls(item);
    const inferred = has_inferred_time(payload);
    const ticked = inferred && editor.time_ok === editor.editor;
    const updating = chosen.operation === "update";
    if (updating && !loaded_token(item)) {
      throw new Error(t("aiReview.loadOriginalFirst"));
    }
    // What needs the user's eye opens the adjustment and stops there.
    if (inferred && !ticked) {
      editor.set_adjusting(true);
      throw new Error(t("aiReview.confirmTimeFirst"));
    }
    const summary = proposal_summary({ ...item, ...chosen, payload_json: JSON.stringify(payload) }, works, en, experts);
    if (summary.needs_attention && !summary.inferred) {
      editor.set_adjusting(true);
      throw new Error(t("aiReview.checkAttention"));
    }
    if (chosen.kind === "kol_insight") {
      const [problem] = insight_problems(payload, chosen.operation, experts, en);
      if (problem) throw new Error(problem);
    }
    const saved = await save_open(item);
    const edited = own_kind_payload(saved, payload_of(saved), saved.title);
    if (ticked) edited.time_confirmation = "user_confirmed";
    const result = await confirm_proposal({
      id: saved.id, expectedUpdatedAt: saved.updated_at, editedPayload: edited, correctionNote: notes.note_of(item),
      currentRecordToken: updating ? loaded_token(item) : null,
    });
    notes.forget(item.id);
    feedback.set_receipt({ text: `${summary.action} · ${summary.scope}`, result });
    announce_records();
  });

  const confirm_selected = () => run(async () => {
    const { chosen, current } = queue;
    const blocker = group_blocker(chosen, works, (item) => loaded_token(item) !== null, en, experts);
    if (blocker) throw new Error(blocker);
    const items = [];
    for (const item of chosen) {
      const saved = item.id === current?.id
        ? await save_open(item)
        : await save_classification(item, item.title.trim(), own_kind_payload(item, payload_of(item), item.title.trim()));
      items.push({ id: saved.id, expectedUpdatedAt: saved.updated_at, correctionNote: notes.note_of(item),
        currentRecordToken: item.operation === "update" ? loaded_token(item) : null });
    }
    const confirmation = await confirm_group(items);
    chosen.forEach((item) => notes.forget(item.id));
    filters.set_group(new Set());
    const first = confirmation.results[0];
    if (first) feedback.set_receipt({ text: t("aiReview.suggestionCount", { count: confirmation.results.length }), result: first });
    announce_records();
  }, "group");

  return { confirm_open, confirm_selected };
}
