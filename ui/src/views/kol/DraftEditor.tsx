import { useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { Checkbox } from "../../components/Checkbox";
import { EvidenceList } from "../../components/EvidenceList";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { StatusLine } from "../../components/StatusLine";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { field_value, parse_field } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import {
  ACTION_KINDS, CATEGORIES, enabled_count, read_pack, read_payload, with_time, without_insight, type Action, type KolOutput,
  type Row,
} from "./kol_rules";

interface Props {
  draft: Row;
  works: Row[];
  onDone: () => void;
}

// One draft: every field editable while it is pending; nothing is written until a decision.
export function DraftEditor({ draft, works, onDone }: Props) {
  const { p, lang } = useI18n();
  const en = lang === "en-US";
  const [payload, set_payload] = useState<KolOutput>(() => read_payload(draft.payload_json));
  const [error, set_error] = useState("");
  const [busy, set_busy] = useState(false);
  const [asking, set_asking] = useState(false);
  const pack = read_pack(draft.evidence_json);
  const pending = draft.status === "pending";
  const title = draft.purpose === "prepare" ? p("下次交流准备", "Prepare for your next conversation")
    : draft.purpose === "synthesize" ? p("跨专家洞察", "Across-expert insights") : p("一起整理这次交流", "Review this interaction");
  const pill = pending ? p("草稿 · 等您决定", "Draft · your decision") : draft.status === "confirmed" ? p("已确认", "Confirmed") : p("已拒绝", "Rejected");

  const set_action = (index: number, change: Partial<Action> | ((a: Action) => Action)) =>
    set_payload((current) => ({
      ...current,
      actions: current.actions.map((a, i) => (i !== index ? a : typeof change === "function" ? change(a) : { ...a, ...change })),
    }));

  const decide = async (decision: "confirm" | "save" | "reject") => {
    set_busy(true);
    set_error("");
    try {
      await run_command("review_kol_draft", { id: draft.id, revision: draft.revision, decision, payload });
      set_asking(false);
      onDone();
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  const set_insight = (index: number, change: Partial<KolOutput["insights"][number]>) =>
    set_payload((current) => ({ ...current, insights: current.insights.map((x, i) => (i === index ? { ...x, ...change } : x)) }));

  return (
    <Card className="kol-draft" testId="kol-draft-editor" title={title} actions={<span className="badge">{pill}</span>}
      subtitle={p("原始交流内容保持不变。您可以修改理解、归类和后续动作，确认选中的事项。", "Original notes stay unchanged. Edit the interpretation; select the follow-ups you want.")}>
      <Field label={p("交流脉络 / 准备摘要", "Summary")}>
        <TextArea testId="kol-draft-summary" rows={4} value={payload.summary} readOnly={!pending}
          onChange={(summary) => set_payload({ ...payload, summary })} />
      </Field>
      <EvidenceList citations={payload.citations} pack={pack} />
      {pack && (
        <p className="hint">
          {p("范围内原始交流", "Interactions in scope")}：{pack.counts.kol_note ?? 0} · {p("专家", "Experts")}：{pack.counts.expert ?? 0} ·{" "}
          {p("本轮未纳入", "Left out")}：{pack.omitted}。{p("同一专家的多次表达不代表独立共识。", "Repeated records from one expert are not independent consensus.")}
        </p>
      )}
      {payload.insights.map((insight, index) => (
        <fieldset key={index} className="kol-draft__part" disabled={!pending}>
          <legend className="kol-draft__legend">{p("洞察", "Insight")} {index + 1}</legend>
          <div className="actions actions--start">
            <Button kind="quiet" size="s" onClick={() => set_payload(without_insight(payload, index))}>{p("本次不保留", "Drop")}</Button>
          </div>
          <Field label={p("值得关注的是什么？", "What stands out?")}>
            <TextInput value={insight.title} onChange={(value) => set_insight(index, { title: value })} />
          </Field>
          <div className="check-row" role="group" aria-label={p("洞察类型", "Insight categories")}>
            {CATEGORIES.map(([key, zh, english]) => (
              <Checkbox key={key} label={en ? english : zh} checked={insight.categories.includes(key)} disabled={!pending}
                onChange={(on) => set_insight(index, { categories: on ? [...insight.categories, key] : insight.categories.filter((c) => c !== key) })} />
            ))}
          </div>
          <Field label={p("观察到的事实 / 专家表达", "Observation")}>
            <TextArea value={insight.observation} onChange={(value) => set_insight(index, { observation: value })} />
          </Field>
          <dl className="facts">
            <dt>{p("可能意味着什么", "What it may mean")}</dt><dd className="pre-wrap">{markdown_to_text(insight.implication) || "—"}</dd>
            <dt>{p("还有哪些不确定性？", "Uncertainty")}</dt><dd className="pre-wrap">{markdown_to_text(insight.uncertainty) || "—"}</dd>
            <dt>{p("下次值得追问的问题", "Next question")}</dt><dd className="pre-wrap">{markdown_to_text(insight.next_question) || "—"}</dd>
          </dl>
          <EvidenceList citations={insight.citations} pack={pack} />
        </fieldset>
      ))}
      {payload.actions.length > 0 && (
        <section className="kol-draft__actions">
          <h4 className="section-title">{p("带入工作台的后续事项", "Follow-ups for the workbench")}</h4>
          <p className="hint">{p("仅写入勾选的事项；AI 推算的时间需要您核对后确认。", "Only checked actions are created. Inferred times are proposals until you confirm.")}</p>
          {payload.actions.map((action, index) => (
            <fieldset key={index} className={`kol-draft__part${action.enabled ? "" : " is-dimmed"}`} disabled={!pending}>
              <Checkbox testId={`kol-action-enabled-${index}`} checked={action.enabled} disabled={!pending}
                onChange={(enabled) => set_action(index, { enabled })} label={p("加入这条跟进", "Add this follow-up")} />
              <Field label={p("要做什么", "What to do")}>
                <TextInput testId={`kol-action-title-${index}`} value={action.title} onChange={(value) => set_action(index, { title: value })} />
              </Field>
              <div className="form-columns">
                <Field label={p("去向", "Goes to")}>
                  <Select value={action.kind} onChange={(kind) => set_action(index, { kind })}
                    options={ACTION_KINDS.map(([key, zh, english]) => ({ value: key, label: en ? english : zh }))} />
                </Field>
                <Field label={p("归属项目", "Project")}>
                  <Select value={action.work_id === null ? "" : String(action.work_id)}
                    onChange={(value) => set_action(index, { work_id: value ? Number(value) : null })}
                    options={[{ value: "", label: p("临时事务", "Independent") }, ...works.map((w) => ({ value: String(w.id), label: String(w.title ?? "") }))]} />
                </Field>
                <Field label={p("时间（任务与等待可暂不安排）", "Time (optional for tasks and waits)")}>
                  <TextInput type="datetime-local" value={field_value(action.at)}
                    onChange={(value) => set_action(index, (a) => with_time(a, parse_field(value), p("用户指定时间", "Time selected by user")))} />
                </Field>
                {action.kind === "waiting" && (
                  <Field label={p("在等谁 / 等什么", "Waiting for")}>
                    <TextInput value={action.waiting_for} onChange={(value) => set_action(index, { waiting_for: value })} />
                  </Field>
                )}
              </div>
              <Field label={p("补充说明", "Notes")}>
                <TextArea value={action.notes} onChange={(value) => set_action(index, { notes: value })} />
              </Field>
              {action.at !== null && (
                <p className="hint">
                  {action.time_basis === "inferred" ? p("AI 建议时间，请核对", "AI-proposed time — please verify") : p("指定时间", "Specified time")}
                  {action.time_reason ? ` · ${action.time_reason}` : ""}
                </p>
              )}
              <EvidenceList citations={action.citations} pack={pack} />
            </fieldset>
          ))}
        </section>
      )}
      {error && <StatusLine message={error} onDismiss={() => set_error("")} />}
      {pending && (
        <div className="kol-draft__decide">
          {asking ? (
            <div className="confirm-line">
              <p>
                {en ? `Keep ${payload.insights.length} insights and create ${enabled_count(payload)} follow-ups?`
                  : `保留 ${payload.insights.length} 条洞察，并创建 ${enabled_count(payload)} 条跟进事项？`}
              </p>
              <div className="actions">
                <Button kind="secondary" disabled={busy} onClick={() => set_asking(false)}>{p("返回修改", "Back")}</Button>
                <Button testId="kol-commit" loading={busy} onClick={() => decide("confirm")}>{p("确认写入", "Confirm and save")}</Button>
              </div>
            </div>
          ) : (
            <div className="actions">
              <Button kind="danger" disabled={busy} onClick={() => decide("reject")}>{p("拒绝本次草稿", "Reject this draft")}</Button>
              <Button kind="secondary" disabled={busy} onClick={() => decide("save")}>{p("保存修改，稍后决定", "Save edits for later")}</Button>
              <Button testId="kol-confirm" disabled={busy} onClick={() => set_asking(true)}>{p("确认选中的结果", "Confirm selected results")}</Button>
            </div>
          )}
        </div>
      )}
    </Card>
  );
}
