import { useEffect, type KeyboardEvent } from "react";
import { context_key, quick_capture_context } from "../services/capture";
import { useI18n, translate } from "../services/i18n";
import { show_toast } from "../services/toast";
import { FOCUS_CAPTURE_EVENT, navigate_to } from "../services/page_events";
import { Button } from "./Button";
import { TextArea } from "./TextArea";
import { TextInput } from "./TextInput";
import { is_composing, toast_trouble, useCapture, type SaveOutcome } from "./use_capture";

export interface QuickCaptureProps {
  projectId?: number;
  prominent?: boolean;
}

// The capture box of the top bar, and in its prominent form the dashboard's.
export function QuickCapture({ projectId, prominent = false }: QuickCaptureProps) {
  const { t } = useI18n();
  const context = quick_capture_context(projectId);
  const key = `quick:${context_key(context)}`;
  const { field: input, bind, blank, edit, saving, receipt, save } = useCapture(key, context);

  useEffect(() => {
    const focus = () => {
      input.current?.focus();
      input.current?.select();
    };
    window.addEventListener(FOCUS_CAPTURE_EVENT, focus);
    return () => window.removeEventListener(FOCUS_CAPTURE_EVENT, focus);
  }, []);

  // A click on a button would leave focus on it, and it is disabled while saving.
  const submit = async (organize: boolean) => {
    input.current?.focus();
    report(await save(organize));
  };

  const on_key = (event: KeyboardEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    if (is_composing(event)) return;
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void submit(false);
    } else if (event.key === "Escape") {
      edit("");
    }
  };

  const field = { defaultValue: bind.defaultValue, onChange: bind.onChange, onKeyDown: on_key, testId: "quick-capture-input" };
  const buttons = (
    <>
      {prominent && (
        <Button variant="secondary" disabled={saving || blank} loading={saving} onClick={() => void submit(false)}>
          {t("capture.saveNote")}
        </Button>
      )}
      <Button disabled={saving || blank} loading={saving} onClick={() => void submit(true)}>
        {t("capture.saveOrganize")}
      </Button>
      <Button
        kind="quiet"
        className="quick-capture__receipt"
        aria-label={t("capture.viewSavedNote")}
        title={t("capture.viewSavedNote")}
        disabled={saving || receipt === null}
        onClick={() => receipt !== null && navigate_to("inbox", receipt)}
      >
        ↗
      </Button>
    </>
  );

  if (prominent) {
    return (
      <section className="quick-capture quick-capture--prominent" aria-busy={saving || undefined}>
        <div className="quick-capture__head">
          <h2>{t("dashboard.quickCapture")}</h2>
          <span className="hint">{t("capture.enterSaveShiftEnter")}</span>
        </div>
        <TextArea
          {...field}
          ref={input}
          rows={2}
          aria-label={t("dashboard.quickCapture")}
          placeholder={t("capture.thoughtExpertInsightOr")}
          title={t("capture.saveNoteKeepsYour")}
        />
        <div className="quick-capture__actions">{buttons}</div>
      </section>
    );
  }
  return (
    <div className="quick-capture quick-capture--compact" aria-busy={saving || undefined}>
      <TextInput
        {...field}
        ref={input}
        aria-label={t("capture.captureNote")}
        placeholder={
          projectId
            ? t("capture.projectUpdateOrChange")
            : t("capture.placeholder")
        }
        title={t("capture.enterSavesOnlySave")}
      />
      {buttons}
    </div>
  );
}

function report(outcome: SaveOutcome | null): void {
  if (!outcome || toast_trouble(outcome) || !outcome.ok) return;
  const key = outcome.organize ? "capture.savedReviewInMatters" : "capture.originalNoteSavedMatters";
  show_toast(() => translate(key), "success", 4500);
}
