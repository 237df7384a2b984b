import { useEffect, useRef, useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { StatusLine } from "../../components/StatusLine";
import { Tabs } from "../../components/Tabs";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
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
import { ExpertForm } from "./ExpertForm";
import { InsightCard } from "./InsightCard";
import { MaterialsPanel } from "./MaterialsPanel";
import {
  CATEGORIES, categories_of, draft_status_label, material_available, matches_search, num, pending_count, str, type Row,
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
      set_error(p("日期无效", "Invalid date"));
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
  const can_save = !!form.content.trim() && !!form.time;

  return (
    <div className="view view--kol" data-testid="view-kol" ref={view_ref}>
      <div className="kol-page" data-testid="kol-page">
        <header className="page-head">
          <div className="page-head__titles">
            <h2 className="view__heading">{p("专家与洞察", "Experts & insights")}</h2>
            <p className="hint">{p("记下交流中值得留意的内容，让洞察自然进入下一步工作。", "Capture what you heard. Notice what matters. Follow through.")}</p>
          </div>
          <div className="page-head__actions">
            <Button kind="secondary" testId="kol-synthesize" disabled={analysis_blocked || experts.length === 0} onClick={() => analyze("synthesize")}>
              {p("跨专家寻找共性", "Find patterns across experts")}
            </Button>
            <Button testId="kol-new" icon="plus" onClick={() => set_editing({})}>{p("添加专家", "Add expert")}</Button>
          </div>
        </header>
        {error ? <StatusLine message={error} onDismiss={() => set_error("")} /> : (
          <p className="hint kol-status" role="status">
            {analysis_running ? p("AI 正在后台整理，结果会保存在“整理草稿”。", "AI analysis continues in the background.") : status}
          </p>
        )}
        <div className="kol-layout">
          <aside className="kol-experts">
            <Field label={p("找一位专家", "Find an expert")}>
              <TextInput type="search" testId="kol-search" placeholder={p("姓名、机构、科室或关注领域", "Name, institution or focus")} value={search} onChange={set_search} />
            </Field>
            <ul className="list-rows">
              <li>
                <ListRow title={p("全部专家 · 共性洞察", "All experts & shared insights")} selected={selected === null} onClick={() => select(null)} testId="kol-expert-all" />
              </li>
              {experts.filter((e) => matches_search(e, search)).map((e) => (
                <li key={String(e.id)}>
                  <ListRow
                    testId={`kol-expert-${e.id}`}
                    selected={e.id === selected}
                    onClick={() => select(num(e.id))}
                    title={`${str(e.name)}${e.archived ? p(" · 已归档", " · Archived") : ""}`}
                    meta={<>
                      <span className="kol-experts__place">{str(e.institution)}{str(e.department) ? ` · ${str(e.department)}` : ""}</span>
                      <span>{num(e.note_count) ?? 0} {p("次交流", "interactions")}{num(e.last_contact) ? ` · ${date_text(num(e.last_contact)!)}` : ""}</span>
                    </>}
                  />
                </li>
              ))}
            </ul>
            {experts.length === 0 && <p className="hint">{p("从一次有价值的交流开始添加专家。", "Add an expert after a useful conversation.")}</p>}
          </aside>
          <main className="kol-main">
            <Card
              level={3}
              title={expert ? str(expert.name) : p("从交流中发现线索", "Look across conversations")}
              subtitle={expert ? [expert.institution, expert.department, expert.specialty].map(str).filter(Boolean).join(" · ")
                : p("临床实践障碍 · 证据需求 · 研究合作机会", "Practice barriers · Evidence needs · Research opportunities")}
              actions={expert && <>
                <Button kind="quiet" size="s" testId="kol-ask-workbench" onClick={() => navigate_to({ view: "qa", expertId: num(expert.id) ?? undefined })}>{p("向工作台提问", "Ask the workbench")}</Button>
                <Button kind="quiet" size="s" testId="kol-edit-profile" onClick={() => set_editing(expert)}>{p("编辑档案", "Edit profile")}</Button>
                <Button kind="quiet" size="s" testId="kol-delete" onClick={() => { set_delete_error(""); set_deleting(expert); }}>{p("删除", "Delete")}</Button>
                <Button kind="secondary" size="s" disabled={analysis_blocked || !available} onClick={() => analyze("prepare")}>{p("准备下次交流", "Prepare next conversation")}</Button>
              </>}
            >
              {expert && str(expert.summary) && <p className="pre-wrap kol-summary">{markdown_to_text(str(expert.summary))}</p>}
            </Card>
            <Tabs label={p("专家记录", "Expert records")} value={tab} onChange={set_tab}
              items={TABS.map(([value, label]) => ({ value, label, testId: `kol-tab-${value}` }))}>
              {tab === "record" && (
                <div className="kol-tab">
                  {expert && !expert.archived && (
                    <Card className="kol-note-form" title={p("这次交流，有什么值得留意？", "What stood out in the conversation?")}
                      subtitle={p("用几句自然的话记下来即可。如涉及患者信息，请先去除身份细节。", "A few natural sentences are enough. Keep names anonymous for any patient information.")}>
                      <details className="fold">
                        <summary>{p("从收件箱带入已有记录", "Use an existing inbox note")}</summary>
                        <div className="fold__body">
                          <Field label={p("收件箱记录", "Inbox note")} hint={p("保留原话并带入已明确的项目归属。保存前核对当前专家与项目即可。", "Keeps the original note and its explicit project link. Check the expert and project before saving.")}>
                            <Select testId="kol-inbox" value={form.inbox} onChange={choose_inbox}
                              options={[{ value: "", label: p("填写新交流", "Write a new note") },
                                ...inbox.map((i) => ({ value: String(i.id), label: str(i.content).slice(0, 80) }))]} />
                          </Field>
                        </div>
                      </details>
                      <Field label={p("交流内容", "What was said")}>
                        <TextArea testId="kol-note" rows={5} maxLength={20000} readOnly={!!form.inbox} value={form.content}
                          placeholder={p("专家提到了什么、有什么疑问？有什么需要后续兑现的承诺？", "What did the expert raise or ask? Anything to follow through on?")}
                          onChange={(content) => set_form({ ...form, content })} />
                      </Field>
                      <div className="form-columns">
                        <Field label={p("交流时间", "Time")}>
                          <TextInput type="datetime-local" value={form.time} onChange={(time) => set_form({ ...form, time })} />
                        </Field>
                        <Field label={p("归属项目（可暂不选）", "Project (optional)")}>
                          <Select testId="kol-note-work" value={form.work} onChange={(work) => set_form({ ...form, work })}
                            options={[{ value: "", label: p("临时事务 / 待明确", "Independent / to clarify") },
                              ...works.map((w) => ({ value: String(w.id), label: str(w.title) }))]} />
                        </Field>
                      </div>
                      <div className="actions">
                        {lists.notes.length > 0 && (
                          <Button kind="quiet" disabled={analysis_blocked} onClick={() => analyze("organize")}>{p("整理已有交流", "Organize saved interactions")}</Button>
                        )}
                        <Button testId="kol-save-note" kind="secondary" disabled={busy || !can_save} onClick={() => capture(false)}>{p("先记下来", "Just save for now")}</Button>
                        <Button testId="kol-save-analyze" disabled={analysis_blocked || !can_save} onClick={() => capture(true)}>{p("保存并让 AI 整理", "Save & let AI organize")}</Button>
                      </div>
                    </Card>
                  )}
                  {!expert && (
                    <EmptyState compact title={p("选择专家，随手记下交流", "Pick an expert to record a conversation")}
                      description={p("跨专家分析完成后，可在“整理草稿”查看共性洞察。", "Shared insights appear under Drafts after a cross-expert analysis.")} />
                  )}
                  <h4 className="section-title">{p("交流原话", "Original interactions")}</h4>
                  {lists.notes.length === 0 && <p className="hint">{p("还没有交流记录。", "No interactions yet.")}</p>}
                  <ul className="list-rows">
                    {lists.notes.map((n) => (
                      <li key={String(n.id)}>
                        <ListRow testId={`kol-note-${n.id}`} className={n.id === destination.noteId ? "is-focused" : undefined} highlighted={n.id === destination.noteId}
                          title={[n.name, n.institution, n.department].map(str).filter(Boolean).join(" · ")}
                          meta={`${full_time_text(num(n.occurred_at) ?? 0)}${str(n.project_title) ? ` · ${str(n.project_title)}` : ""}`}>
                          <p className="pre-wrap">{str(n.content)}</p>
                        </ListRow>
                      </li>
                    ))}
                  </ul>
                </div>
              )}
              {tab === "materials" && (expert ? (
                <div className="kol-tab">
                  <MaterialsPanel expertId={num(expert.id)!} focusId={destination.materialId} onChanged={() => void load()} />
                  <div className="actions">
                    <Button kind="secondary" disabled={analysis_blocked || !available} onClick={() => analyze("organize")}>{p("结合资料整理洞察", "Analyze available materials")}</Button>
                  </div>
                </div>
              ) : <EmptyState compact title={p("请先选择一位专家，再管理对应资料。", "Select an expert to manage their materials.")} />)}
              {tab === "drafts" && (
                <div className="kol-tab">
                  {lists.drafts.length > 0 && (
                    <div className="chips" role="group" aria-label={p("整理草稿", "Drafts")}>
                      {lists.drafts.map((d) => (
                        <Button key={String(d.id)} size="s" kind={d.id === draft_id ? "secondary" : "quiet"} aria-pressed={d.id === draft_id}
                          className={d.id === draft_id ? "is-active" : undefined} onClick={() => set_draft_id(num(d.id))}>
                          #{String(d.id)} · {str(d.name) || p("跨专家", "All experts")} · {draft_status_label(d.status, en)}
                        </Button>
                      ))}
                    </div>
                  )}
                  {draft ? <DraftEditor key={`${draft.id}:${draft.revision}`} draft={draft} works={works} onDone={() => void load()} />
                    : <EmptyState compact title={p("记下一次交流，再让 AI 帮您整理。", "Record an interaction, then let AI organize it.")} />}
                </div>
              )}
              {tab === "insights" && (
                <div className="kol-tab">
                  <div className="chips" role="group" aria-label={p("洞察类型", "Insight categories")}>
                    {[["", p("全部类型", "All categories")] as [string, string], ...CATEGORIES.map(([key]) => [key, category_label(key)] as [string, string])].map(([key, label]) => (
                      <Button key={key || "all"} size="s" kind={category === key ? "secondary" : "quiet"} aria-pressed={category === key} onClick={() => set_category(key)}>{label}</Button>
                    ))}
                  </div>
                  {insights.length === 0 && <EmptyState compact title={p("确认后的洞察会出现在这里。专家观点需与已证实的医学结论区分。", "Confirmed insights will appear here. Expert views are not established medical conclusions.")} />}
                  {insights.map((i) => <InsightCard key={String(i.id)} insight={i} focused={i.id === destination.insightId} drafts={lists.drafts} label={category_label} onStatus={set_status} onError={set_error} />)}
                </div>
              )}
              {tab === "followups" && (
                <div className="kol-tab">
                  <div>
                    <h4 className="section-title">{p("让交流继续推进", "Keep the conversation moving")}</h4>
                    <p className="hint">{p("这里与任务计划、等待事项和日历共用同一条记录，状态会同步变化。", "These are the same tasks, waiting items and calendar records used elsewhere in the workbench.")}</p>
                  </div>
                  {lists.followups.length === 0 && <EmptyState compact title={p("暂无未完成跟进，可在审阅草稿时选择有价值的后续动作。", "No open follow-ups. Pick useful actions when you review a draft.")} />}
                  <ul className="list-rows">
                    {lists.followups.map((f) => (
                      <li key={String(f.id)}>
                        <ListRow title={str(f.title)}
                          meta={<>{str(f.name)} · {str(works.find((w) => w.id === f.work_id)?.title) || p("临时事务", "Independent")}{num(f.at) ? ` · ${full_time_text(num(f.at)!)}` : ""}</>}
                          actions={<Button kind="quiet" size="s" onClick={() => navigate_to(followup_kind(f), f.entity_id)}>{p("继续处理", "Continue")} ↗</Button>} />
                      </li>
                    ))}
                  </ul>
                </div>
              )}
            </Tabs>
          </main>
        </div>
      </div>
      {editing && <ExpertForm row={editing} works={works} busy={busy} onSave={save_expert} onClose={() => set_editing(null)} />}
      <TypedNameDeleteDialog open={deleting !== null} title={p("删除专家", "Delete expert")} name={str(deleting?.name)} busy={busy}
        error={delete_error} onConfirm={remove_expert} onClose={() => set_deleting(null)} testId="kol-delete">
        <p className="record-preview__title">{str(deleting?.institution)}{str(deleting?.department) ? ` · ${str(deleting?.department)}` : ""}</p>
        <p>{p("将删除专家档案、交流记录、专属草稿、洞察和上传的资料副本。已有任务、等待事项和日历保留，原始文件保持原样。共性洞察和历史问答将标记已删除来源。",
          "Deletes this profile, interactions, dedicated drafts, insights and imported copies. Existing tasks, waits and events are retained. Original source files stay unchanged. Shared insights and historical answers will mark deleted sources.")}</p>
      </TypedNameDeleteDialog>
    </div>
  );
}

// A follow-up continues where its item lives: the task, waiting item, event or inbox note.
function followup_kind(followup: Row): string {
  const kind = str(followup.entity_kind);
  return kind === "calendar" || kind === "waiting" || kind === "inbox" ? kind : "task";
}
