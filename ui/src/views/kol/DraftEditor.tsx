import { useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { field_value, parse_field } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import { EvidenceList } from "./EvidenceList";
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

  return (
    <section className="kol-draft" data-testid="kol-draft-editor">
      <header>
        <h3>{title}</h3>
        <span className="pill">{pill}</span>
      </header>
      <p className="muted">{p("原始交流内容保持不变。您可以修改理解、归类和后续动作，确认选中的事项。", "Original notes stay unchanged. Edit the interpretation; select the follow-ups you want.")}</p>
      <label>
        {p("交流脉络 / 准备摘要", "Summary")}
        <textarea data-testid="kol-draft-summary" value={payload.summary} readOnly={!pending}
          onChange={(e) => set_payload({ ...payload, summary: e.target.value })} />
      </label>
      <EvidenceList citations={payload.citations} pack={pack} />
      {pack && (
        <p className="muted">
          {p("范围内原始交流", "Interactions in scope")}：{pack.counts.kol_note ?? 0} · {p("专家", "Experts")}：{pack.counts.expert ?? 0} ·{" "}
          {p("本轮未纳入", "Left out")}：{pack.omitted}。{p("同一专家的多次表达不代表独立共识。", "Repeated records from one expert are not independent consensus.")}
        </p>
      )}
      {payload.insights.map((insight, index) => (
        <fieldset key={index} className="kol-draft__insight" disabled={!pending}>
          <legend>{p("洞察", "Insight")} {index + 1}</legend>
          <Button variant="ghost" onClick={() => set_payload(without_insight(payload, index))}>{p("本次不保留", "Drop")}</Button>
          <label>{p("值得关注的是什么？", "What stands out?")}
            <input value={insight.title} onChange={(e) => set_payload({ ...payload, insights: payload.insights.map((x, i) => (i === index ? { ...x, title: e.target.value } : x)) })} />
          </label>
          <div>
            {CATEGORIES.map(([key, zh, english]) => (
              <label key={key}>
                <input type="checkbox" checked={insight.categories.includes(key)}
                  onChange={(e) => set_payload({ ...payload, insights: payload.insights.map((x, i) => (i !== index ? x : { ...x, categories: e.target.checked ? [...x.categories, key] : x.categories.filter((c) => c !== key) })) })} />
                {en ? english : zh}
              </label>
            ))}
          </div>
          <label>{p("观察到的事实 / 专家表达", "Observation")}
            <textarea value={insight.observation} onChange={(e) => set_payload({ ...payload, insights: payload.insights.map((x, i) => (i === index ? { ...x, observation: e.target.value } : x)) })} />
          </label>
          <p>{p("可能意味着什么", "What it may mean")}：{markdown_to_text(insight.implication) || "—"}</p>
          <p>{p("还有哪些不确定性？", "Uncertainty")}：{markdown_to_text(insight.uncertainty) || "—"}</p>
          <p>{p("下次值得追问的问题", "Next question")}：{markdown_to_text(insight.next_question) || "—"}</p>
          <EvidenceList citations={insight.citations} pack={pack} />
        </fieldset>
      ))}
      {payload.actions.length > 0 && (
        <section>
          <h4>{p("带入工作台的后续事项", "Follow-ups for the workbench")}</h4>
          <p className="muted">{p("仅写入勾选的事项；AI 推算的时间需要您核对后确认。", "Only checked actions are created. Inferred times are proposals until you confirm.")}</p>
          {payload.actions.map((action, index) => (
            <fieldset key={index} className={action.enabled ? "" : "is-dimmed"} disabled={!pending}>
              <label>
                <input type="checkbox" data-testid={`kol-action-enabled-${index}`} checked={action.enabled}
                  onChange={(e) => set_action(index, { enabled: e.target.checked })} />
                {p("加入这条跟进", "Add this follow-up")}
              </label>
              <label>{p("要做什么", "What to do")}
                <input data-testid={`kol-action-title-${index}`} value={action.title} onChange={(e) => set_action(index, { title: e.target.value })} />
              </label>
              <label>{p("去向", "Goes to")}
                <select value={action.kind} onChange={(e) => set_action(index, { kind: e.target.value })}>
                  {ACTION_KINDS.map(([key, zh, english]) => <option key={key} value={key}>{en ? english : zh}</option>)}
                </select>
              </label>
              <label>{p("归属项目", "Project")}
                <select value={action.work_id ?? ""} onChange={(e) => set_action(index, { work_id: e.target.value ? Number(e.target.value) : null })}>
                  <option value="">{p("临时事务", "Independent")}</option>
                  {works.map((w) => <option key={String(w.id)} value={String(w.id)}>{String(w.title ?? "")}</option>)}
                </select>
              </label>
              <label>{p("时间（任务与等待可暂不安排）", "Time (optional for tasks and waits)")}
                <input type="datetime-local" value={field_value(action.at)}
                  onChange={(e) => set_action(index, (a) => with_time(a, parse_field(e.target.value), p("用户指定时间", "Time selected by user")))} />
              </label>
              {action.kind === "waiting" && (
                <label>{p("在等谁 / 等什么", "Waiting for")}
                  <input value={action.waiting_for} onChange={(e) => set_action(index, { waiting_for: e.target.value })} />
                </label>
              )}
              <label>{p("补充说明", "Notes")}
                <textarea value={action.notes} onChange={(e) => set_action(index, { notes: e.target.value })} />
              </label>
              {action.at !== null && (
                <p className="muted">
                  {action.time_basis === "inferred" ? p("AI 建议时间，请核对", "AI-proposed time — please verify") : p("指定时间", "Specified time")}
                  {action.time_reason ? ` · ${action.time_reason}` : ""}
                </p>
              )}
              <EvidenceList citations={action.citations} pack={pack} />
            </fieldset>
          ))}
        </section>
      )}
      {error && <p className="status-line status-line--error" role="alert">{error}</p>}
      {pending && (
        <footer>
          {asking ? (
            <p>
              {en ? `Keep ${payload.insights.length} insights and create ${enabled_count(payload)} follow-ups?`
                : `保留 ${payload.insights.length} 条洞察，并创建 ${enabled_count(payload)} 条跟进事项？`}
              <Button testId="kol-commit" disabled={busy} onClick={() => decide("confirm")}>{p("确认写入", "Confirm and save")}</Button>
              <Button variant="secondary" disabled={busy} onClick={() => set_asking(false)}>{p("返回修改", "Back")}</Button>
            </p>
          ) : (
            <Button testId="kol-confirm" disabled={busy} onClick={() => set_asking(true)}>{p("确认选中的结果", "Confirm selected results")}</Button>
          )}
          <Button variant="secondary" disabled={busy} onClick={() => decide("save")}>{p("保存修改，稍后决定", "Save edits for later")}</Button>
          <Button variant="danger" disabled={busy} onClick={() => decide("reject")}>{p("拒绝本次草稿", "Reject this draft")}</Button>
        </footer>
      )}
    </section>
  );
}
