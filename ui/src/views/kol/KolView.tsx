import { useEffect, useRef, useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { StatusLine } from "../../components/StatusLine";
import { TypedNameDeleteDialog } from "../../components/TypedNameDeleteDialog";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { date_text, full_time_text, now_field_value, parse_field } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import { useStore } from "../../services/store";
import { navigate_to } from "../../shell/events";
import type { ViewProps } from "../types";
import { DraftEditor } from "./DraftEditor";
import { EvidenceList } from "./EvidenceList";
import { MaterialsPanel } from "./MaterialsPanel";
import {
  CATEGORIES, categories_of, draft_status_label, material_available, matches_search, num, pending_count, read_pack,
  read_payload, str, type Row,
} from "./kol_rules";

type Tab = "record" | "materials" | "drafts" | "insights" | "followups";
interface NoteForm { content: string; time: string; work: string; inbox: string }
interface Lists { notes: Row[]; drafts: Row[]; insights: Row[]; followups: Row[]; materials: Row[] }
const EMPTY: Lists = { notes: [], drafts: [], insights: [], followups: [], materials: [] };

// Unsent notes live as long as the page does, never on disk.
const unsent = new Map<number, NoteForm>();
const blank_form = (): NoteForm => ({ content: "", time: now_field_value(), work: "", inbox: "" });
const rows = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);

export function KolView({ destination }: ViewProps) {
  const { p, lang } = useI18n();
  const en = lang === "en-US";
  const job_list = useStore(jobs);
  const [experts, set_experts] = useState<Row[]>([]);
  const [works, set_works] = useState<Row[]>([]);
  const [inbox, set_inbox] = useState<Row[]>([]);
  const [selected, set_selected] = useState<number | null>(destination.id ?? destination.expertId ?? null);
  const [lists, set_lists] = useState<Lists>(EMPTY);
  const [draft_id, set_draft_id] = useState<number | null>(destination.draftId ?? null);
  const [tab, set_tab] = useState<Tab>(destination.materialId ? "materials" : destination.draftId ? "drafts" : destination.insightId ? "insights" : "record");
  const [search, set_search] = useState("");
  const [category, set_category] = useState("");
  const [busy, set_busy] = useState(false);
  const [status, set_status] = useState("");
  const [error, set_error] = useState("");
  const [form, set_form] = useState<NoteForm>(() => unsent.get(selected ?? -1) ?? blank_form());
  const [editing, set_editing] = useState<Row | null>(null);
  const [deleting, set_deleting] = useState<Row | null>(null);
  const [delete_error, set_delete_error] = useState("");
  const current = useRef(selected);
  current.current = selected;
  // The note or insight named on opening, until the first load has drawn it.
  const focus = useRef(destination.noteId ? `kol-note-${destination.noteId}` : destination.insightId ? `kol-insight-${destination.insightId}` : "");
  const view_ref = useRef<HTMLDivElement>(null);
  const continuity_for = useRef("");

  const analysis_running = job_list.some((j) => j.command === "analyze_kol" && j.status === "running");
  const expert = experts.find((e) => e.id === selected) ?? null;
  const available = material_available(lists.notes, lists.materials);

  const load = async (which = selected) => {
    try {
      const args = { expertId: which };
      const [e, n, d, i, f, m] = await Promise.all([
        run_command("list_kol_experts"), run_command("list_kol_notes", args), run_command("list_kol_drafts", args),
        run_command("list_kol_insights", args), run_command("list_kol_followups", args),
        which === null ? Promise.resolve([]) : run_command("list_kol_materials", args),
      ]);
      if (current.current !== which) return;
      set_experts(rows(e));
      const drafts = rows(d);
      set_lists({ notes: rows(n), drafts, insights: rows(i), followups: rows(f), materials: rows(m) });
      set_draft_id((id) => (drafts.some((x) => x.id === id) ? id : num(drafts[0]?.id)));
    } catch (failure) {
      set_error(error_text(failure));
    }
  };

  useEffect(() => {
    run_command("list_works", { status: null }).then((w) => set_works(rows(w)), (f) => set_error(error_text(f)));
    run_command("list_inbox").then((i) => set_inbox(rows(i)), () => {});
  }, []);

  useEffect(() => {
    void load(selected);
    const timer = window.setInterval(() => {
      const which = current.current;
      run_command("list_kol_drafts", { expertId: which }).then((d) => {
        if (current.current !== which) return;
        const drafts = rows(d);
        set_lists((l) => ({ ...l, drafts }));
        set_draft_id((id) => id ?? num(drafts[0]?.id));
      }, () => {});
    }, 2400);
    return () => window.clearInterval(timer);
  }, [selected]);

  useEffect(() => {
    if (selected !== null) unsent.set(selected, form);
  }, [form]);

  useEffect(() => {
    if (!focus.current || lists === EMPTY) return;
    view_ref.current?.querySelector(`[data-testid="${focus.current}"]`)?.scrollIntoView({ block: "center" });
    focus.current = "";
  }, [lists]);

  // The inbox item's text, and the project it was captured in when that is still open.
  const choose_inbox = (value: string) => {
    const item = inbox.find((i) => String(i.id) === value);
    const who = selected;
    continuity_for.current = value;
    set_form((f) => ({ ...f, inbox: value, content: item ? str(item.content) : f.content }));
    if (!item) return;
    run_command("list_inbox_continuity").then((list) => {
      if (continuity_for.current !== value || current.current !== who) return;
      const entry = rows(list).find((c) => String(c.inbox_id) === value);
      const work = works.find((w) => w.id === entry?.work_id && w.status !== "archived");
      set_form((f) => (f.inbox === value ? { ...f, work: work ? String(work.id) : "" } : f));
    }, (failure) => set_error(error_text(failure)));
  };

  const select = (id: number | null) => {
    if (id === selected) return;
    if (selected !== null) unsent.set(selected, form);
    const restored = id !== null ? unsent.get(id) : undefined;
    set_form(restored ?? blank_form());
    set_status(restored?.content ? p("已恢复尚未保存的交流记录。", "Unsent note restored.") : "");
    set_draft_id(null);
    set_tab("record");
    set_lists(EMPTY);
    set_selected(id);
  };

  const analyze = async (purpose: "organize" | "prepare" | "synthesize", expert_id = selected) => {
    const which = selected;
    set_busy(true);
    set_error("");
    set_status(p("分析已在后台进行，可以切换页面。", "Analysis continues in the background."));
    try {
      const result = (await run_command("analyze_kol", { expertId: purpose === "synthesize" ? null : expert_id, purpose, locale: lang })) as Row;
      if (current.current !== which) return;
      const target = purpose === "synthesize" ? null : which;
      if (target !== which) select(target);
      current.current = target;
      await load(target);
      set_draft_id(num(result?.draft_id));
      set_tab("drafts");
      set_status(p("草稿已生成，确认后才会写入跟进事项。", "Draft ready. Review it before creating follow-ups."));
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  const capture = async (organize: boolean) => {
    if (selected === null || busy) return;
    const occurred = parse_field(form.time);
    if (occurred === null) {
      set_error("日期无效");
      return;
    }
    const snapshot = form;
    const who = selected;
    unsent.set(who, snapshot);
    set_busy(true);
    set_error("");
    try {
      await run_command("capture_kol_note", {
        expertId: who, workId: snapshot.work ? Number(snapshot.work) : null, inboxId: snapshot.inbox ? Number(snapshot.inbox) : null,
        content: snapshot.content, occurredAt: occurred,
      });
      if (unsent.get(who) === snapshot) unsent.delete(who);
      set_busy(false);
      if (current.current === who) {
        set_form((f) => (f === snapshot ? { ...f, content: "", inbox: "" } : f));
        set_status(p("交流原话已保存。", "Original note saved."));
        await load(who);
        if (organize) await analyze("organize", who);
      } else if (organize) {
        void run_command("analyze_kol", { expertId: who, purpose: "organize", locale: lang }).catch(() => {});
      }
    } catch (failure) {
      set_error(error_text(failure));
      set_busy(false);
    }
  };

  const save_expert = async (row: Row) => {
    set_busy(true);
    try {
      const saved = (await run_command("save_kol_expert", row)) as Row;
      set_editing(null);
      if (saved.id === selected) await load();
      else select(num(saved.id));
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  const remove_expert = async (typed: string) => {
    if (!deleting) return;
    set_busy(true);
    set_delete_error("");
    try {
      const result = (await run_command("delete_kol_expert", { id: deleting.id, confirmationName: typed.trim(), expectedRevision: deleting.revision })) as Row;
      set_deleting(null);
      select(null);
      set_status(num(result?.pending_cleanup)
        ? p("专家记录已删除，占用中的资料副本将在后续维护时重试清理。", "Expert removed. Occupied copies will be cleaned in a later maintenance pass.")
        : p("专家及专属记录已删除，已形成的跟进事项完整保留。", "Expert and dedicated records removed. Existing follow-ups are retained."));
    } catch (failure) {
      set_delete_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  const draft = lists.drafts.find((d) => d.id === draft_id) ?? null;
  const insights = lists.insights.filter((i) => !category || categories_of(i).includes(category));
  const category_label = (key: string) => CATEGORIES.find(([k]) => k === key)?.[en ? 2 : 1] ?? key;
  const analysis_blocked = busy || analysis_running;
  const TABS: [Tab, string][] = [
    ["record", p("记交流", "Record")], ["materials", p("资料", "Materials")],
    ["drafts", `${p("整理草稿", "Drafts")} · ${pending_count(lists.drafts)}`], ["insights", p("洞察", "Insights")],
    ["followups", p("跟进", "Follow-ups")],
  ];

  return (
    <div className="view view--kol" data-testid="view-kol" ref={view_ref}>
      <div data-testid="kol-page">
        <header className="view__header">
          <h2 className="view__heading">{p("专家与洞察", "Experts & insights")}</h2>
          <p className="muted">{p("记下交流中值得留意的内容，让洞察自然进入下一步工作。", "Capture what you heard. Notice what matters. Follow through.")}</p>
          <Button testId="kol-new" onClick={() => set_editing({})}>＋ {p("添加专家", "Add expert")}</Button>
          <Button testId="kol-synthesize" variant="secondary" disabled={analysis_blocked || experts.length === 0} onClick={() => analyze("synthesize")}>
            {p("跨专家寻找共性", "Find patterns across experts")}
          </Button>
        </header>
        {error ? <StatusLine message={error} /> : (
          <p className="muted" role="status">
            {analysis_running ? p("AI 正在后台整理，结果会保存在“整理草稿”。", "AI analysis continues in the background.") : status}
          </p>
        )}
        <div className="kol-layout">
          <aside className="kol-experts">
            <label>{p("找一位专家", "Find an expert")}
              <input data-testid="kol-search" placeholder="姓名、机构、科室或关注领域" value={search} onChange={(e) => set_search(e.target.value)} />
            </label>
            <button type="button" className={selected === null ? "is-active" : ""} onClick={() => select(null)}>
              {p("全部专家 · 共性洞察", "All experts & shared insights")}
            </button>
            {experts.length === 0 && <p>{p("从一次有价值的交流开始添加专家。", "Add an expert after a useful conversation.")}</p>}
            {experts.filter((e) => matches_search(e, search)).map((e) => (
              <button type="button" key={String(e.id)} data-testid={`kol-expert-${e.id}`} className={e.id === selected ? "is-active" : ""} onClick={() => select(num(e.id))}>
                <strong>{str(e.name)}{e.archived ? p(" · 已归档", " · Archived") : ""}</strong>
                <span>{str(e.institution)}{str(e.department) ? ` · ${str(e.department)}` : ""}</span>
                <span>{num(e.note_count) ?? 0} {p("次交流", "interactions")}{num(e.last_contact) ? ` · ${date_text(num(e.last_contact)!)}` : ""}</span>
              </button>
            ))}
          </aside>
          <main className="kol-main">
            <h3>{expert ? str(expert.name) : p("从交流中发现线索", "Look across conversations")}</h3>
            <p className="muted">
              {expert ? [expert.institution, expert.department, expert.specialty].map(str).filter(Boolean).join(" · ")
                : p("临床实践障碍 · 证据需求 · 研究合作机会", "Practice barriers · Evidence needs · Research opportunities")}
            </p>
            {expert && (
              <div>
                <Button variant="ghost" testId="kol-ask-workbench" onClick={() => navigate_to({ view: "qa", expertId: num(expert.id) ?? undefined })}>{p("向工作台提问", "Ask the workbench")}</Button>
                <Button variant="ghost" testId="kol-edit-profile" onClick={() => set_editing(expert)}>{p("编辑档案", "Edit profile")}</Button>
                <Button variant="ghost" testId="kol-delete" onClick={() => { set_delete_error(""); set_deleting(expert); }}>{p("删除", "Delete")}</Button>
                <Button variant="secondary" disabled={analysis_blocked || !available} onClick={() => analyze("prepare")}>{p("准备下次交流", "Prepare next conversation")}</Button>
                {str(expert.summary) && <p className="kol-summary">{markdown_to_text(str(expert.summary))}</p>}
              </div>
            )}
            <nav className="tabs">
              {TABS.map(([key, label]) => (
                <button type="button" key={key} data-testid={`kol-tab-${key}`} className={tab === key ? "is-active" : ""} onClick={() => set_tab(key)}>{label}</button>
              ))}
            </nav>
            {tab === "record" && (
              <section>
                {expert && !expert.archived && (
                  <div className="kol-note-form">
                    <h4>{p("这次交流，有什么值得留意？", "What stood out in the conversation?")}</h4>
                    <p className="muted">{p("用几句自然的话记下来即可。如涉及患者信息，请先去除身份细节。", "A few natural sentences are enough. Keep names anonymous for any patient information.")}</p>
                    <details>
                      <summary>{p("从收件箱带入已有记录", "Use an existing inbox note")}</summary>
                      <select data-testid="kol-inbox" value={form.inbox} onChange={(e) => choose_inbox(e.target.value)}>
                        <option value="">{p("填写新交流", "Write a new note")}</option>
                        {inbox.map((i) => <option key={String(i.id)} value={String(i.id)}>{str(i.content).slice(0, 80)}</option>)}
                      </select>
                    </details>
                    <textarea data-testid="kol-note" maxLength={20000} readOnly={!!form.inbox} value={form.content}
                      placeholder="专家提到了什么、有什么疑问？有什么需要后续兑现的承诺？" onChange={(e) => set_form({ ...form, content: e.target.value })} />
                    <label>{p("交流时间", "Time")}
                      <input type="datetime-local" value={form.time} onChange={(e) => set_form({ ...form, time: e.target.value })} />
                    </label>
                    <label>{p("归属项目（可暂不选）", "Project (optional)")}
                      <select data-testid="kol-note-work" value={form.work} onChange={(e) => set_form({ ...form, work: e.target.value })}>
                        <option value="">{p("临时事务 / 待明确", "Independent / to clarify")}</option>
                        {works.map((w) => <option key={String(w.id)} value={String(w.id)}>{str(w.title)}</option>)}
                      </select>
                    </label>
                    <Button testId="kol-save-analyze" disabled={analysis_blocked || !form.content.trim() || !form.time} onClick={() => capture(true)}>{p("保存并让 AI 整理", "Save & let AI organize")}</Button>
                    <Button testId="kol-save-note" variant="secondary" disabled={busy || !form.content.trim() || !form.time} onClick={() => capture(false)}>{p("先记下来", "Just save for now")}</Button>
                    {lists.notes.length > 0 && (
                      <Button variant="ghost" disabled={analysis_blocked} onClick={() => analyze("organize")}>{p("整理已有交流", "Organize saved interactions")}</Button>
                    )}
                  </div>
                )}
                {!expert && <p>{p("选择专家，随手记下交流", "Pick an expert to record a conversation")}　{p("跨专家分析完成后，可在“整理草稿”查看共性洞察。", "Shared insights appear under Drafts after a cross-expert analysis.")}</p>}
                <h4>{p("交流原话", "Original interactions")}</h4>
                {lists.notes.length === 0 && <p>{p("还没有交流记录。", "No interactions yet.")}</p>}
                {lists.notes.map((n) => (
                  <article key={String(n.id)} data-testid={`kol-note-${n.id}`} className={n.id === destination.noteId ? "is-focused" : ""}>
                    <strong>{[n.name, n.institution, n.department].map(str).filter(Boolean).join(" · ")}</strong>
                    <span className="muted">{full_time_text(num(n.occurred_at) ?? 0)}{str(n.project_title) ? ` · ${str(n.project_title)}` : ""}</span>
                    <p>{str(n.content)}</p>
                  </article>
                ))}
              </section>
            )}
            {tab === "materials" && (expert ? (
              <section>
                <MaterialsPanel expertId={num(expert.id)!} focusId={destination.materialId} onChanged={() => void load()} />
                <Button variant="secondary" disabled={analysis_blocked || !available} onClick={() => analyze("organize")}>{p("结合资料整理洞察", "Analyze available materials")}</Button>
              </section>
            ) : <p>{p("请先选择一位专家，再管理对应资料。", "Select an expert to manage their materials.")}</p>)}
            {tab === "drafts" && (
              <section>
                {lists.drafts.map((d) => (
                  <button type="button" key={String(d.id)} className={d.id === draft_id ? "is-active" : ""} onClick={() => set_draft_id(num(d.id))}>
                    #{String(d.id)} · {str(d.name) || p("跨专家", "All experts")} · {draft_status_label(d.status, en)}
                  </button>
                ))}
                {draft ? <DraftEditor key={`${draft.id}:${draft.revision}`} draft={draft} works={works} onDone={() => void load()} />
                  : <p>{p("记下一次交流，再让 AI 帮您整理。", "Record an interaction, then let AI organize it.")}</p>}
              </section>
            )}
            {tab === "insights" && (
              <section>
                <button type="button" className={!category ? "is-active" : ""} onClick={() => set_category("")}>{p("全部类型", "All categories")}</button>
                {CATEGORIES.map(([key]) => <button type="button" key={key} className={category === key ? "is-active" : ""} onClick={() => set_category(key)}>{category_label(key)}</button>)}
                {insights.length === 0 && <p>{p("确认后的洞察会出现在这里。专家观点需与已证实的医学结论区分。", "Confirmed insights will appear here. Expert views are not established medical conclusions.")}</p>}
                {insights.map((i) => <InsightCard key={String(i.id)} insight={i} focused={i.id === destination.insightId} drafts={lists.drafts} label={category_label} onStatus={set_status} onError={set_error} />)}
              </section>
            )}
            {tab === "followups" && (
              <section>
                <h4>{p("让交流继续推进", "Keep the conversation moving")}</h4>
                <p className="muted">{p("这里与任务计划、等待事项和日历共用同一条记录，状态会同步变化。", "These are the same tasks, waiting items and calendar records used elsewhere in the workbench.")}</p>
                {lists.followups.length === 0 && <p>{p("暂无未完成跟进，可在审阅草稿时选择有价值的后续动作。", "No open follow-ups. Pick useful actions when you review a draft.")}</p>}
                {lists.followups.map((f) => (
                  <article key={String(f.id)}>
                    <strong>{str(f.title)}</strong>
                    <span className="muted">
                      {str(f.name)} · {str(works.find((w) => w.id === f.work_id)?.title) || p("临时事务", "Independent")}
                      {num(f.at) ? ` · ${full_time_text(num(f.at)!)}` : ""}
                    </span>
                    <Button variant="ghost" onClick={() => navigate_to(f.entity_kind === "calendar" ? "calendar" : "matters", f.entity_id)}>{p("继续处理", "Continue")} ↗</Button>
                  </article>
                ))}
              </section>
            )}
          </main>
        </div>
      </div>
      {editing && <ExpertForm row={editing} works={works} busy={busy} onSave={save_expert} onClose={() => set_editing(null)} />}
      <TypedNameDeleteDialog open={deleting !== null} title={p("删除专家", "Delete expert")} name={str(deleting?.name)} busy={busy}
        error={delete_error} onConfirm={remove_expert} onClose={() => set_deleting(null)}>
        <p>{str(deleting?.institution)}{str(deleting?.department) ? ` · ${str(deleting?.department)}` : ""}</p>
        <p>{p("将删除专家档案、交流记录、专属草稿、洞察和上传的资料副本。已有任务、等待事项和日历保留，原始文件保持原样。共性洞察和历史问答将标记已删除来源。",
          "Deletes this profile, interactions, dedicated drafts, insights and imported copies. Existing tasks, waits and events are retained. Original source files stay unchanged. Shared insights and historical answers will mark deleted sources.")}</p>
      </TypedNameDeleteDialog>
    </div>
  );
}

const REVIEW_STATES: [string, string, string][] = [
  ["hypothesis", "待验证假设", "Hypothesis to verify"], ["reviewed", "我已核对", "Reviewed by me"],
  ["revised", "需要修正理解", "Revised interpretation"], ["dismissed", "暂不支持", "Not supported"],
];

function InsightCard({ insight, focused, drafts, label, onStatus, onError }: {
  insight: Row; focused: boolean; drafts: Row[]; label: (key: string) => string; onStatus: (s: string) => void; onError: (s: string) => void;
}) {
  const { p, lang } = useI18n();
  const [state, set_state] = useState(str(insight.status) || "hypothesis");
  const [note, set_note] = useState(str(insight.review_note));
  const parent = drafts.find((d) => d.id === insight.draft_id);
  const citations = read_payload(JSON.stringify({ citations: JSON.parse(str(insight.citations_json) || "[]") })).citations;
  const save = () => run_command("review_kol_insight", { id: insight.id, status: state, note })
    .then(() => onStatus(p("洞察审阅已保存。", "Insight review saved.")), (f) => onError(error_text(f)));
  return (
    <article data-testid={`kol-insight-${insight.id}`} className={focused ? "is-focused" : ""}>
      <span className="muted">{str(insight.name) || p("跨专家共性", "Across experts")}</span>
      <h4>{markdown_to_text(str(insight.title))}</h4>
      <div>{categories_of(insight).map((c) => <span key={c} className="chip">{label(c)}</span>)}</div>
      <p>{p("观察 / 表达", "Observation")}：{markdown_to_text(str(insight.observation))}</p>
      <p>{p("可能的意义", "Possible meaning")}：{markdown_to_text(str(insight.implication)) || "—"}</p>
      <p>{p("不确定性与下一次追问", "Uncertainty and next question")}：{markdown_to_text(str(insight.uncertainty))} {markdown_to_text(str(insight.next_question))}</p>
      <EvidenceList citations={citations} pack={parent ? read_pack(parent.evidence_json) : null} />
      <details>
        <summary>{p("更新您的判断", "Update your assessment")}</summary>
        <label>{p("当前判断", "Current assessment")}
          <select value={state} onChange={(e) => set_state(e.target.value)}>
            {REVIEW_STATES.map(([key, zh, en]) => <option key={key} value={key}>{lang === "en-US" ? en : zh}</option>)}
          </select>
        </label>
        <label>{p("修正理解 / 新依据", "Revised understanding / new evidence")}
          <textarea value={note} onChange={(e) => set_note(e.target.value)} />
        </label>
        <Button variant="secondary" onClick={save}>{p("保存判断", "Save assessment")}</Button>
      </details>
    </article>
  );
}

function ExpertForm({ row, works, busy, onSave, onClose }: {
  row: Row; works: Row[]; busy: boolean; onSave: (row: Row) => void; onClose: () => void;
}) {
  const { p } = useI18n();
  const editing = row.id !== undefined;
  const [name, set_name] = useState(str(row.name));
  const [institution, set_institution] = useState(str(row.institution));
  const [department, set_department] = useState(str(row.department));
  const [specialty, set_specialty] = useState(str(row.specialty));
  const [archived, set_archived] = useState(row.archived === 1 || row.archived === true);
  const [projects, set_projects] = useState<number[]>(() => {
    try {
      const ids = JSON.parse(str(row.project_ids_json) || "[]");
      return Array.isArray(ids) ? ids.filter((x): x is number => typeof x === "number") : [];
    } catch {
      return [];
    }
  });
  return (
    <Dialog open title={editing ? p("编辑专家档案", "Edit expert") : p("添加专家", "Add expert")} onClose={onClose} dismissible={!busy}>
      <div data-testid="kol-profile-editor">
        <h4>{editing ? p("编辑专家资料", "Edit the profile") : p("从姓名和机构开始", "Start with a name and institution")}</h4>
        <label>{p("姓名", "Name")}<input data-testid="kol-name" maxLength={100} value={name} onChange={(e) => set_name(e.target.value)} /></label>
        <label>{p("机构", "Institution")}<input data-testid="kol-institution" maxLength={200} value={institution} onChange={(e) => set_institution(e.target.value)} /></label>
        <label>{p("科室（可稍后补充）", "Department (optional)")}<input data-testid="kol-department" maxLength={200} value={department} onChange={(e) => set_department(e.target.value)} /></label>
        <label>{p("关注领域（可稍后补充）", "Focus areas (optional)")}<input maxLength={400} value={specialty} onChange={(e) => set_specialty(e.target.value)} /></label>
        <details>
          <summary>{p("关联项目", "Related projects")} · {projects.length}</summary>
          {works.map((w) => (
            <label key={String(w.id)}>
              <input type="checkbox" checked={projects.includes(num(w.id) ?? -1)}
                onChange={(e) => set_projects(e.target.checked ? [...projects, num(w.id)!] : projects.filter((x) => x !== w.id))} />
              {str(w.title)}
            </label>
          ))}
        </details>
        {editing && <label><input type="checkbox" checked={archived} onChange={(e) => set_archived(e.target.checked)} />{p("归档此专家（保留历史）", "Archive this profile (keep history)")}</label>}
        <Button testId="kol-save-expert" disabled={busy || !name.trim() || !institution.trim()}
          onClick={() => onSave({ id: row.id ?? null, revision: row.revision ?? null, name, institution, department, specialty, projects, archived })}>
          {p("保存专家", "Save expert")}
        </Button>
        <Button variant="secondary" disabled={busy} onClick={onClose}>{p("取消", "Cancel")}</Button>
      </div>
    </Dialog>
  );
}
