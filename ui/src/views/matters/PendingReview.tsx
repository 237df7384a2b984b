import type { AiProposal } from "../../api/confirmation";
import type { InsightRef } from "../../api/experts";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import type { MessageKey } from "../../i18n/zh-CN";
import { useI18n } from "../../services/i18n";
import { ProposalFields, ProposalKindChooser, ProposalPreview } from "./ProposalFields";
import { Comparison, InsightTarget } from "./ReviewParts";
import { has_inferred_time, type Expert } from "../../services/proposal_review";
import { pretty, type ProposalEditor, type ReviewNotes } from "./use_proposal_editor";
import type { ReviewSnapshots } from "./use_review_snapshots";

/** The records a review reads beside the proposal. */
export interface ReviewRecords { works: Work[]; experts: Expert[]; insights: InsightRef[] | null }

/** What the user can decide on a pending proposal. */
export interface Decisions {
  confirm: (item: AiProposal) => Promise<void>;
  later: (item: AiProposal) => Promise<void>;
  decline: (item: AiProposal) => Promise<void>;
  restore: (item: AiProposal) => Promise<void>;
  save_draft: (item: AiProposal) => Promise<void>;
}

interface PendingProps {
  current: AiProposal; editor: ProposalEditor; busy: boolean; decisions: Decisions; data: ReviewRecords;
}

const REASONS: [string, MessageKey][] = [
  ["unspecified", "aiReview.reasonUnspecified"], ["wrong_category", "aiReview.reasonWrongCategory"],
  ["misunderstood", "aiReview.reasonMisunderstood"], ["duplicate", "aiReview.reasonDuplicate"],
  ["already_done", "aiReview.reasonAlreadyDone"],
];

/** A pending proposal: its preview or adjustment, the record it updates, the note and the decision. */
export function PendingReview({ current, editor, busy, decisions, data, notes, snapshots }: PendingProps & {
  notes: ReviewNotes; snapshots: Pick<ReviewSnapshots, "snapshots" | "load_snapshot">;
}) {
  const { t } = useI18n();
  const { cls, payload, time_ok } = editor;
  const parts = { current, editor, busy, decisions, data };
  return (
    <>
      {current.deferred_at !== null && (
        <div className="review-deferred" data-testid="review-deferred">
          <p>{t("aiReview.deferredHint")}</p>
          <Button kind="secondary" size="s" disabled={busy} onClick={() => void decisions.restore(current)}>{t("aiReview.returnToReview")}</Button>
        </div>
      )}
      {editor.adjusting ? <ProposalEditor {...parts} /> : (
        <div className="review-summary">
          <strong>{t("aiReview.details")}</strong>
          <ProposalPreview kind={cls?.kind ?? current.kind} payload={payload} works={data.works} experts={data.experts} />
        </div>
      )}
      {cls?.operation === "update" && <Comparison proposal={current} snapshot={snapshots.snapshots[current.id]} payload={payload} works={data.works}
        onRefresh={() => snapshots.load_snapshot(current)} />}
      {has_inferred_time(payload ?? {}) && (
        <Checkbox checked={time_ok === editor.editor} testId="review-time-ok" onChange={(checked) => editor.set_time_ok(checked ? editor.editor : null)}
          label={t("aiReview.confirmTimeTick")} />
      )}
      <Field label={t("aiReview.noteLabel")}
        hint={t("aiReview.noteHint")}>
        <TextArea rows={2} value={notes.text_of(current.id)} testId="review-note" onChange={(next) => notes.write(current.id, next)} />
      </Field>
      <p className="hint">{t("aiReview.proposedHint")}</p>
      <ReviewDecision {...parts} />
    </>
  );
}

function ProposalEditor({ current, editor, busy, decisions, data }: PendingProps) {
  const { t } = useI18n();
  const { cls, payload } = editor;
  return (
    <div className="review-editor" data-testid="review-editor">
      {cls && <ProposalKindChooser key={current.id} value={cls} loaded={editor.loaded_cls(current)}
        works={data.works} onChange={(next) => editor.classify(current, next)} />}
      {editor.status_repaired && <p className="hint" role="status">{t("scope.statusRepair")}</p>}
      <Field label={t("aiReview.titleField")}>
        <TextInput value={editor.title} testId="review-title" onChange={editor.set_title} />
      </Field>
      {cls?.kind === "kol_insight" && cls.operation === "update" && <InsightTarget insights={data.insights} targetId={cls.target_id} />}
      {cls && <ProposalFields key={`${current.id}:${cls.kind}`} classification={cls} payload={payload} works={data.works} experts={data.experts}
        onChange={(next) => editor.set_editor(pretty(next))} />}
      <details className="review-advanced">
        <summary>{t("aiReview.advancedFields")}</summary>
        <Field label={t("aiReview.payload")} hint={t("aiReview.advancedHint")}>
          <TextArea rows={8} value={editor.editor} testId="review-payload" onChange={editor.set_editor} />
        </Field>
      </details>
      <Button kind="quiet" size="s" disabled={busy} onClick={() => void decisions.save_draft(current)}>{t("aiReview.saveDraft")}</Button>
    </div>
  );
}

function ReviewDecision({ current, editor, busy, decisions }: PendingProps) {
  const { t } = useI18n();
  return (
    <>
      <div className="review-actions">
        <Button disabled={busy} testId="review-confirm" onClick={() => void decisions.confirm(current)}>
          {(editor.cls?.operation ?? current.operation) === "update" ? t("aiReview.confirmUpdate") : t("aiReview.confirm")}
        </Button>
        <Button kind="secondary" disabled={busy} testId="review-adjust" onClick={() => editor.set_adjusting(!editor.adjusting)}>
          {editor.adjusting ? t("aiReview.backToPreview") : t("aiReview.adjust")}
        </Button>
        <Button kind="secondary" disabled={busy} testId="review-later" onClick={() => void decisions.later(current)}>
          {current.deferred_at ? t("aiReview.keepForLater") : t("aiReview.later")}
        </Button>
      </div>
      <fieldset className="review-reject">
        <legend>{t("aiReview.rejectLegend")}</legend>
        <Field label={t("aiReview.declineReason")}>
          <Select value={editor.reason} testId="review-reason" onChange={editor.set_reason}
            options={REASONS.map(([code, key]) => ({ value: code, label: t(key) }))} />
        </Field>
        <Button kind="danger" disabled={busy} testId="review-reject" onClick={() => void decisions.decline(current)}>{t("aiReview.declineSuggestion")}</Button>
      </fieldset>
    </>
  );
}
