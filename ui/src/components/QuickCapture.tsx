import { useEffect, type KeyboardEvent } from "react";
import { context_key, quick_capture_context } from "../services/capture";
import { language, pick, translate, useI18n } from "../services/i18n";
import { show_toast } from "../services/toast";
import { FOCUS_CAPTURE_EVENT, navigate_to } from "../shell/events";
import { Button } from "./Button";
import { TextArea } from "./TextArea";
import { TextInput } from "./TextInput";
import { is_composing, useCapture, type SaveOutcome } from "./use_capture";

export interface QuickCaptureProps {
  projectId?: number;
  prominent?: boolean;
}

// The capture box of the top bar, and in its prominent form the dashboard's.
export function QuickCapture({ projectId, prominent = false }: QuickCaptureProps) {
  const { p } = useI18n();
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
          {p("记下", "Save note")}
        </Button>
      )}
      <Button disabled={saving || blank} loading={saving} onClick={() => void submit(true)}>
        {p("记下并整理", "Save & organize")}
      </Button>
      <Button
        kind="quiet"
        className="quick-capture__receipt"
        aria-label={p("查看刚记下的内容", "View saved note")}
        title={p("查看刚记下的内容", "View saved note")}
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
          <h2>{p("随手记一句", "Capture a thought")}</h2>
          <span className="hint">{p("Enter 记下 · Shift + Enter 换行", "Enter to save · Shift + Enter for a new line")}</span>
        </div>
        <TextArea
          {...field}
          ref={input}
          rows={2}
          aria-label={p("随手记一句", "Capture a thought")}
          placeholder={p("一个想法、专家洞察或项目调整，写清对象和希望怎样改…", "A thought, an expert insight, or a project update. Include the name and what should change…")}
          title={p("“记下”保存原话；“记下并整理”生成建议，确认后才更新记录。", "Save note keeps your words. Save & organize prepares changes for your confirmation.")}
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
        aria-label={p("记一件事", "Capture a note")}
        placeholder={
          projectId
            ? p("这个项目有什么新进展，或希望怎样调整…", "A project update or a change you want to make…")
            : p("随手记一句 · Enter 保存原话", "Capture a note · Enter to save")
        }
        title={p("按 Enter 只保存原话；点“记下并整理”交给秘书。", "Enter saves only. Save & organize asks the secretary.")}
      />
      {buttons}
    </div>
  );
}

function report(outcome: SaveOutcome | null): void {
  if (!outcome) return;
  if (!outcome.ok) {
    show_toast(translate("feedback.captureFailed", { error: outcome.error }), "error");
    return;
  }
  const lang = language.get();
  if (outcome.refused) {
    // The note itself is kept; only the hand-off to the secretary did not happen.
    show_toast(
      pick(lang, `原话已记在“事项 → 待整理”，但未能交给秘书整理：${outcome.refused}`, `Original note saved in Matters → To organize, but it was not sent for organizing: ${outcome.refused}`),
      "info",
      6500,
    );
    return;
  }
  const message = outcome.organize
    ? pick(lang, "原话已记下。整理建议会出现在“事项 → 秘书准备的建议”，确认后才更新记录。", "Original note saved. Review the draft in Matters → Secretary suggestions before it changes your records.")
    : pick(lang, "原话已记在“事项 → 待整理”，本次未提交分析。", "Original note saved in Matters → To organize. It has not been sent for analysis.");
  show_toast(message, "success", 4500);
}
