import { useState, type FormEvent } from "react";
import { context_key, type CaptureContext } from "../services/capture";
import { useI18n } from "../services/i18n";
import { navigate_to } from "../shell/events";
import { Button } from "./Button";
import { useCapture } from "./use_capture";

export interface CaptureBoxProps {
  context: CaptureContext;
  label?: string;
  placeholder?: string;
}

const STARTERS = {
  "zh-CN": ["新进展：", "安排时间：", "等待反馈："],
  "en-US": ["Progress: ", "Schedule: ", "Waiting for: "],
} as const;

function starter_label(starter: string): string {
  return starter.replace(/[:：]\s*$/, "");
}

type Feedback = { error: string } | { saved: boolean; refused?: string } | null;

// The capture form that item views place under their lists.
export function CaptureBox({ context, label, placeholder }: CaptureBoxProps) {
  const { lang, p } = useI18n();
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
        <span>{label ?? p("有什么新进展？", "What happened at work?")}</span>
        <textarea
          rows={2}
          ref={bind.ref}
          defaultValue={bind.defaultValue}
          placeholder={placeholder ?? p("例如：已收到反馈，等对方补充材料。直接说发生了什么，无需先分类。", "A reply arrived, a next step became clear, or something needs following up…")}
          onChange={(event) => bind.onChange(event.target.value)}
        />
      </label>
      {empty && receipt === null && (
        <div className="capture-box__starters" role="group" aria-label={p("不知道怎么写？从这里开始", "Draft starters")}>
          {STARTERS[lang].map((starter) => (
            <button key={starter} type="button" className="chip" onClick={() => edit(starter)}>
              {starter_label(starter)}
            </button>
          ))}
          <span className="hint">{p("点选只填入草稿，不会保存或发送。", "Examples only fill the draft.")}</span>
        </div>
      )}
      <p className="hint">{p("“记下”保存原话；“记下并整理”生成建议，确认后才更新记录。", "Save note keeps your words. Save & organize prepares changes for your confirmation.")}</p>
      <div className="capture-box__actions">
        <Button variant="secondary" disabled={saving || blank} onClick={() => void submit(false)}>
          {p("记下", "Save note")}
        </Button>
        <Button type="submit" loading={saving} disabled={blank}>
          {p("记下并整理", "Save & organize")}
        </Button>
      </div>
      {feedback && "error" in feedback && <p className="field-error" role="alert">{feedback.error}</p>}
      {feedback && "saved" in feedback && (
        <p className="capture-box__feedback" role="status">
          {feedback.saved
            ? p("原话已记下。请到“秘书准备的建议”查看，确认后才更新记录。", "Original note saved. Review the draft in Secretary suggestions before it changes your records.")
            : p("原话已记下，留在“待整理”；本次未提交分析。", "Original note saved in To organize. It has not been sent for analysis.")}
        </p>
      )}
      {feedback && "saved" in feedback && feedback.refused && (
        <p className="hint" role="status">{p(`未能交给秘书整理：${feedback.refused}`, `It was not sent for organizing: ${feedback.refused}`)}</p>
      )}
      {receipt !== null && (
        <div className="capture-box__receipt">
          <Button variant="ghost" onClick={() => navigate_to("inbox", receipt, work)}>
            {p("查看记录", "View note")}
          </Button>
          <Button variant="ghost" disabled={!organized} onClick={() => navigate_to({ view: "matters", section: "review", ...(work ? { workId: work } : {}) })}>
            {p("查看待确认建议", "Review suggestions")}
          </Button>
        </div>
      )}
    </form>
  );
}
