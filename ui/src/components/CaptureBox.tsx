import { useState, type FormEvent } from "react";
import { context_key, type CaptureContext } from "../services/capture";
import { useI18n } from "../services/i18n";
import { navigate_to } from "../services/page_events";
import { Button } from "./Button";
import { toast_trouble, useCapture } from "./use_capture";

export interface CaptureBoxProps {
  context: CaptureContext;
  label?: string;
  placeholder?: string;
}

const STARTERS = ["capture.starterProgress", "capture.starterSchedule", "capture.starterWaiting"] as const;

function starter_label(starter: string): string {
  return starter.replace(/[:：]\s*$/, "");
}

type Feedback = { error: string } | { saved: boolean; refused?: string } | null;

// The capture form that item views place under their lists.
export function CaptureBox({ context, label, placeholder }: CaptureBoxProps) {
  const { t } = useI18n();
  const key = context_key(context);
  const { field, bind, empty, blank, edit, saving, receipt, save } = useCapture(key, context);
  const [feedback, set_feedback] = useState<Feedback>(null);
  const [shown_key, set_shown_key] = useState(key);
  if (shown_key !== key) {
    set_shown_key(key);
    set_feedback(null);
  }

  const submit = async (organize: boolean) => {
    if (blank || saving) return;
    field.current?.focus();
    set_feedback(null);
    const outcome = await save(organize);
    if (!outcome) return;
    toast_trouble(outcome);
    set_feedback(outcome.ok ? { saved: outcome.organize, refused: outcome.refused } : { error: outcome.error });
  };

  const on_submit = (event: FormEvent) => {
    event.preventDefault();
    void submit(true);
  };

  const organized = feedback !== null && "saved" in feedback && feedback.saved;
  const work = context.workId ?? undefined;
  return (
    <form className="capture-box" onSubmit={on_submit} aria-busy={saving || undefined}>
      <label className="field">
        <span>{label ?? t("capture.whatHappenedWork")}</span>
        <textarea
          rows={2}
          ref={bind.ref}
          defaultValue={bind.defaultValue}
          placeholder={placeholder ?? t("capture.replyArrivedNextStep")}
          onChange={(event) => bind.onChange(event.target.value)}
        />
      </label>
      {empty && receipt === null && (
        <div className="capture-box__starters" role="group" aria-label={t("capture.draftStarters")}>
          {STARTERS.map((key) => t(key)).map((starter) => (
            <button key={starter} type="button" className="chip" onClick={() => edit(starter)}>
              {starter_label(starter)}
            </button>
          ))}
          <span className="hint">{t("capture.examplesOnlyFillDraft")}</span>
        </div>
      )}
      <p className="hint">{t("capture.saveNoteKeepsYour")}</p>
      <div className="capture-box__actions">
        <Button variant="secondary" disabled={saving || blank} onClick={() => void submit(false)}>
          {t("capture.saveNote")}
        </Button>
        <Button type="submit" loading={saving} disabled={blank}>
          {t("capture.saveOrganize")}
        </Button>
      </div>
      {feedback && "error" in feedback && <p className="field-error" role="alert">{feedback.error}</p>}
      {feedback && "saved" in feedback && (
        <p className="capture-box__feedback" role="status">
          {feedback.saved
            ? t("capture.originalNoteSavedReview")
            : t("capture.originalNoteSavedOrganize")}
        </p>
      )}
      {feedback && "saved" in feedback && feedback.refused && (
        <p className="hint" role="status">{t("capture.wasNotSentOrganizing", { refused: feedback.refused })}</p>
      )}
      {receipt !== null && (
        <div className="capture-box__receipt">
          <Button variant="ghost" onClick={() => navigate_to("inbox", receipt, work)}>
            {t("capture.viewNote")}
          </Button>
          <Button variant="ghost" disabled={!organized} onClick={() => navigate_to({ view: "matters", section: "review", ...(work ? { workId: work } : {}) })}>
            {t("capture.reviewSuggestions")}
          </Button>
        </div>
      )}
    </form>
  );
}
