import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { AiTaskRoute, ProviderConnection, ProviderModelView } from "../../api/ai";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { EvidenceList } from "../../components/EvidenceList";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { StatusLine } from "../../components/StatusLine";
import { TextArea } from "../../components/TextArea";
import { error_text } from "../../services/call";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { short_time_text, date_text } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import { useStore } from "../../services/store";
import { navigate_to } from "../../shell/events";
import { effective_model, model_label, own_model, selectable, type RouteData } from "../settings/routes/route_rules";
import type { ViewProps } from "../types";
import { ReadableDocumentView } from "./ReadableDocumentView";
import {
  answer_of, answer_plain_text, at_query, document_of, OPEN_STATUSES, pack_of, RETRY_STATUSES, scope_ids, stored_text, type Session, type Turn,
} from "./qa_rules";

interface Expert { id: number; name: string; project_ids_json?: string }
interface Draft { question: string; scope: number[]; expert_id: number | null }

const REFRESH_MS = 2200;
// Kept for the program run: drafts per conversation and the last opened session.
const drafts = new Map<string, Draft>();
const kept: { last?: number | null } = {};
// Where each session's transcript was left, and whether it was following its end.
const positions = new Map<number, { offset: number; follow: boolean }>();
const FOLLOW_PX = 90;

function draft_key(session: number | null, expert: { on: boolean; id: number | null }): string {
  if (session !== null) return String(session);
  return expert.on ? `expert:${expert.id ?? "deleted"}` : "new";
}

export function QaView({ destination }: ViewProps) {
  const { p, lang } = useI18n();
  const list = useStore(jobs);
  const [works, set_works] = useState<Work[]>([]);
  const [experts, set_experts] = useState<Expert[]>([]);
  const [routes, set_routes] = useState<RouteData>({ connections: [], models: [], routes: [] });
  const [sessions, set_sessions] = useState<Session[]>([]);
  const [turns, set_turns] = useState<Turn[]>([]);
  const [current, set_current] = useState<number | null>(null);
  const [expert, set_expert] = useState<{ on: boolean; id: number | null; label: string }>({ on: false, id: null, label: "" });
  const [scope, set_scope] = useState<number[]>([]);
  const [question, set_question] = useState("");
  const [history_open, set_history_open] = useState(true);
  const [notice, set_notice] = useState("");
  const [sending, set_sending] = useState(false);
  const [saving_model, set_saving_model] = useState(false);
  const [loading, set_loading] = useState(false);
  const [ready, set_ready] = useState(false);
  const [picker, set_picker] = useState<{ start: number | null; query: string } | null>(null);
  const [highlight, set_highlight] = useState(0);
  const [deleting, set_deleting] = useState(false);
  const [copied, set_copied] = useState<number | null>(null);
  const generation = useRef({ conversation: 0, refresh: 0, mounted: true });
  const box = useRef<HTMLTextAreaElement>(null);
  const transcript = useRef<HTMLDivElement>(null);
  // The session whose stored position waits for its turns to be drawn.
  const restoring = useRef<number | null>(null);
  const following = useRef(true);
  const current_ref = useRef<number | null>(null);
  current_ref.current = current;

  const expert_projects = useMemo(() => {
    if (!expert.on || expert.id === null) return [];
    return scope_ids(experts.find((e) => e.id === expert.id)?.project_ids_json);
  }, [expert, experts]);

  const qa_model = effective_model(routes, "workbench_qa");
  const usable = routes.models.filter((m) => selectable(routes, m));
  const model_ok = qa_model !== null && usable.some((m) => m.id === qa_model);
  const open_turn = turns.some((turn) => OPEN_STATUSES.has(turn.status));
  const qa_job_running = list.some((job) => job.command === "ask_workbench" && job.status === "running");
  const busy = sending || saving_model || open_turn || qa_job_running;

  const load_models = useCallback(async () => {
    const [connections, models, route_rows] = await Promise.all([
      run_command("list_provider_connections"), run_command("list_provider_models"), run_command("list_ai_task_routes"),
    ]);
    if (!generation.current.mounted) return;
    set_routes({
      connections: connections as ProviderConnection[], models: models as ProviderModelView[], routes: route_rows as AiTaskRoute[],
    });
  }, []);

  const load_turns = useCallback(async (session: number) => {
    const at = { ...generation.current };
    const rows = (await run_command("list_qa_turns", { sessionId: session })) as Turn[];
    if (!generation.current.mounted || generation.current.conversation !== at.conversation) return;
    set_turns(rows);
  }, []);

  const refresh = useCallback(async (session: number | null) => {
    const at = ++generation.current.refresh;
    const conversation = generation.current.conversation;
    const rows = (await run_command("list_qa_sessions")) as Session[];
    const stale = () => !generation.current.mounted || generation.current.refresh !== at || generation.current.conversation !== conversation;
    if (stale()) return;
    set_sessions(rows);
    if (session !== null) {
      const listed = (await run_command("list_qa_turns", { sessionId: session })) as Turn[];
      if (!stale()) set_turns(listed);
    }
  }, []);

  const save_draft = () => {
    drafts.set(draft_key(current, expert), { question, scope, expert_id: expert.id });
  };

  const start_new = (keep_expert?: { id: number | null; label: string }) => {
    save_draft();
    generation.current.conversation += 1;
    kept.last = null;
    restoring.current = null;
    following.current = true;
    set_current(null);
    const next = keep_expert ? { on: true, ...keep_expert } : { on: false, id: null, label: "" };
    set_expert(next);
    const draft = drafts.get(draft_key(null, next));
    set_question(draft?.question ?? "");
    set_scope(draft?.scope ?? []);
    set_turns([]);
    set_notice("");
    box.current?.focus();
  };

  const open_session = async (session: Session) => {
    save_draft();
    generation.current.conversation += 1;
    kept.last = session.id;
    restoring.current = session.id;
    set_current(session.id);
    const scoped = session.expert_scoped === 1;
    set_expert({ on: scoped, id: session.expert_id, label: session.expert_label ?? "" });
    const draft = drafts.get(String(session.id));
    set_question(draft?.question ?? "");
    set_scope(draft?.scope ?? scope_ids(session.scope_json));
    set_turns([]);
    set_notice(scoped && session.expert_id === null ? p("该专家已删除，历史回答仍可查看。", "This expert was deleted; previous answers remain readable.") : "");
    set_loading(true);
    try {
      await load_turns(session.id);
    } catch (failure) {
      set_notice(error_text(failure));
    } finally {
      set_loading(false);
    }
  };

  useEffect(() => {
    generation.current.mounted = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    void (async () => {
      try {
        const [work_rows, expert_rows, session_rows] = await Promise.all([
          run_command("list_works", { status: null }), run_command("list_kol_experts"), run_command("list_qa_sessions"), load_models(),
        ]);
        if (!generation.current.mounted) return;
        const all = session_rows as Session[];
        set_works(work_rows as Work[]);
        set_experts(expert_rows as Expert[]);
        set_sessions(all);
        if (destination.expertId) {
          const found = (expert_rows as Expert[]).find((e) => e.id === destination.expertId);
          const projects = scope_ids(found?.project_ids_json).sort((a, b) => a - b);
          const same = all.find((s) => s.expert_scoped === 1 && s.expert_id === destination.expertId &&
            JSON.stringify([...scope_ids(s.scope_json)].sort((a, b) => a - b)) === JSON.stringify(projects));
          if (same) await open_session(same);
          else {
            start_new({ id: found ? found.id : null, label: found?.name ?? p("不可用专家", "Unavailable expert") });
            set_scope(projects);
          }
          if (!found) set_notice(p("该专家已不可用，请返回专家列表核对。", "This expert is no longer available."));
        } else if (destination.workId) {
          start_new();
          set_scope([destination.workId]);
        } else {
          const wanted = destination.id ?? kept.last;
          const session = wanted ? all.find((s) => s.id === wanted) : undefined;
          if (session) await open_session(session);
          else if (wanted === null || destination.id || all.length === 0) start_new();
          else if (all[0]) await open_session(all[0]);
        }
        set_ready(true);
      } catch (failure) {
        set_notice(error_text(failure));
      }
    })();
    return () => {
      generation.current.mounted = false;
      if (timer) clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!ready) return;
    const timer = setInterval(() => {
      if (!loading) refresh(current).catch(() => {});
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [ready, loading, current, refresh]);

  useEffect(() => {
    const el = transcript.current;
    if (!el || loading) return;
    if (restoring.current !== null && restoring.current === current) {
      restoring.current = null;
      const saved = positions.get(current);
      following.current = saved?.follow ?? true;
      if (!following.current && saved) {
        el.scrollTop = saved.offset;
        return;
      }
    }
    if (following.current) el.scrollTop = el.scrollHeight;
  }, [turns, loading, current]);

  const remember_scroll = () => {
    const el = transcript.current;
    const session = current_ref.current;
    // While another session is drawn in, the old offsets mean nothing.
    if (!el || session === null || restoring.current !== null) return;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
    positions.set(session, { offset: el.scrollTop, follow: following.current });
  };

  const ask = async (turn_id: number, session: number) => {
    await refresh(session).catch(() => {});
    await run_command("ask_workbench", { turnId: turn_id, locale: lang });
  };

  const send = async () => {
    const text = question;
    if (!ready || loading || !model_ok || sending || open_turn || saving_model || text.trim() === "") return;
    if (expert.on && expert.id === null) return;
    set_notice("");
    set_sending(true);
    const key = draft_key(current, expert);
    let session = current;
    try {
      const focus = [...new Set([...scope, ...expert_projects])];
      if (session === null) {
        const created = (await run_command("create_qa_session", { title: "", scope: focus, expertId: expert.on ? expert.id : null })) as Session;
        session = created.id;
        kept.last = session;
        set_current(session);
      }
      const turn = (await run_command("queue_qa_question", { sessionId: session, question: text, scope: focus, expertId: expert.on ? expert.id : null })) as Turn;
      if (drafts.get(key)?.question === text) drafts.delete(key);
      set_scope(scope_ids(turn.scope_json));
      set_question((now) => (now === text ? "" : now));
      await ask(turn.id, session);
    } catch (failure) {
      set_notice(error_text(failure));
    } finally {
      await refresh(session).catch(() => {});
      set_sending(false);
    }
  };

  const retry = async (turn: Turn) => {
    set_notice("");
    set_sending(true);
    try {
      await ask(turn.id, turn.session_id);
    } catch (failure) {
      set_notice(error_text(failure));
    } finally {
      await refresh(turn.session_id).catch(() => {});
      set_sending(false);
    }
  };

  const candidates = useMemo(() => {
    if (!picker) return [];
    const query = picker.query.toLowerCase();
    return works.filter((w) => !scope.includes(w.id) && w.title.toLowerCase().includes(query));
  }, [picker, works, scope]);

  const pick = (work: Work) => {
    if (!Number.isSafeInteger(work.id) || work.id <= 0) {
      set_notice(p("无效项目", "Invalid project"));
      return;
    }
    set_scope((now) => [...new Set([...now, work.id])]);
    if (picker?.start !== null && picker?.start !== undefined) {
      const start = picker.start;
      const end = start + 1 + picker.query.length;
      set_question((now) => now.slice(0, start) + now.slice(end));
      requestAnimationFrame(() => box.current?.setSelectionRange(start, start));
    }
    set_picker(null);
  };

  const on_input = (value: string, caret: number) => {
    set_question(value);
    set_copied(null);
    set_highlight(0);
    const found = at_query(value, caret);
    set_picker(found ? { start: found.start, query: found.query } : null);
  };

  const on_key = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (picker && candidates.length > 0) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        set_highlight((h) => (h + step + candidates.length) % candidates.length);
        return;
      }
      if (event.key === "Enter") {
        event.preventDefault();
        const work = candidates[highlight];
        if (work) pick(work);
        return;
      }
    }
    if (event.key === "Escape" && picker) {
      set_picker(null);
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void send();
    }
  };

  const choose_model = async (value: string) => {
    set_saving_model(true);
    try {
      await run_command("save_ai_task_route", { taskKind: "workbench_qa", providerModelId: value === "" ? null : Number(value) });
      await load_models();
    } catch (failure) {
      set_notice(error_text(failure));
    } finally {
      set_saving_model(false);
    }
  };

  const copy = async (turn: Turn) => {
    const answer = answer_of(turn);
    const document = document_of(turn);
    if (!answer && !document) return;
    try {
      await navigator.clipboard.writeText(answer_plain_text(document ? { claims: [], gaps: [], document } : answer!, lang));
      set_copied(turn.id);
    } catch {
      set_notice(p("复制未成功，您可以选中回答文字进行复制。", "Copying failed; select the answer text to copy it."));
    }
  };

  const remove = async () => {
    if (current === null) return;
    const had = expert.on ? { id: expert.id, label: expert.label } : undefined;
    try {
      await run_command("delete_qa_session", { id: current });
      drafts.delete(String(current));
      set_deleting(false);
      start_new(had);
      await refresh(null);
    } catch (failure) {
      set_deleting(false);
      set_notice(error_text(failure));
    }
  };

  const work_title = (id: number) => {
    const work = works.find((w) => w.id === id);
    return work ? markdown_to_text(work.title) : `${p("不可用项目", "Unavailable project")} #${id}`;
  };
  const scope_label = (turn: Turn) => {
    const ids = scope_ids(turn.scope_json);
    if (turn.expert_scoped === 1) return p("该专家的记录", "Expert records");
    return ids.length > 0 ? ids.map(work_title).join(" · ") : p("全部工作台信息", "All workbench information");
  };
  const general_model = own_model(routes, "general");
  const general_usable = general_model !== null && usable.some((m) => m.id === general_model);
  const own = own_model(routes, "workbench_qa");
  const thinking = sending || open_turn;

  const model_options = [
    {
      value: "",
      label: `${p("跟随全局默认", "Global default")} · ${model_label(routes, general_model, p("未配置", "Not configured"))}${general_model !== null && !general_usable ? ` · ${p("不可用", "Unavailable")}` : ""}`,
    },
    ...(own !== null && !usable.some((m) => m.id === own)
      ? [{ value: String(own), label: `${model_label(routes, own, p("不可用模型", "Unavailable model"))} · ${p("不可用", "Unavailable")}`, disabled: true }]
      : []),
    ...usable.map((m) => ({ value: String(m.id), label: model_label(routes, m.id, p("不可用模型", "Unavailable model")) })),
  ];

  return (
    <div className="view view--qa qa-shell" data-testid="view-qa">
      <header className="qa__head">
        <div className="qa__titles">
          <h2 className="view__heading">{p("工作台问答", "Ask your workbench")}</h2>
          <p className="hint">{p("和您的工作聊一聊，让已有记录带来清晰答案。", "A conversation with your work, grounded in your records.")}</p>
        </div>
        <span className="badge qa__badge">{p("只读问答 · 有据可查", "Read-only · Evidence-backed")}</span>
        <Field className="qa__model" label={p("问答模型", "Chat model")}
          hint={saving_model ? p("正在保存…", "Saving…") : busy ? p("本轮完成后可切换模型。", "You can switch models after this turn.")
            : own !== null ? p("单独用于问答，自动保存", "Used only for Q&A, saved automatically") : p("使用设置中的全局默认模型", "Uses the global default from Settings")}>
          <Select testId="qa-model" value={own === null ? "" : String(own)} disabled={busy} onChange={(value) => void choose_model(value)} options={model_options} />
        </Field>
      </header>
      <div className={history_open ? "qa__body" : "qa__body qa__body--no-list"}>
        {history_open && <aside className="qa__sessions" aria-label={p("对话记录", "Conversation history")} data-testid="qa-history">
          <div className="qa__sessions-head">
            <Button kind="secondary" testId="qa-new" onClick={() => start_new()}>{p("＋ 新对话", "＋ New conversation")}</Button>
            <Button kind="quiet" size="s" icon="close" testId="qa-history-close" aria-label={p("关闭对话记录", "Close history")}
              onClick={() => set_history_open(false)} />
          </div>
          <h3 className="section-title">{p("最近对话", "Recent conversations")}</h3>
          {sessions.length === 0 && <p className="hint">{p("聊过的内容会保存在这里。", "Your conversations will appear here.")}</p>}
          <ul className="list-rows list-rows--tight">
            {sessions.map((session) => (
              <li key={session.id}>
                <ListRow testId="qa-session" selected={session.id === current} onClick={() => void open_session(session)}
                  title={session.title ? markdown_to_text(session.title) : p("新对话", "New conversation")} meta={date_text(session.updated_at)} />
              </li>
            ))}
          </ul>
          <p className="hint">{p("随时回来接着问，每段对话保留自己的上下文。", "Keep asking. Each conversation keeps its own context.")}</p>
        </aside>}
        <section className="qa__main">
          <div className="qa__toolbar">
            <Button kind="quiet" size="s" testId="qa-history-toggle" aria-expanded={history_open} onClick={() => set_history_open((open) => !open)}>
              {history_open ? p("收起记录", "Close history") : p("对话记录", "History")}
            </Button>
            {current !== null && (
              <>
                <Button kind="quiet" size="s" icon="plus" aria-label={p("＋ 新对话", "＋ New conversation")} onClick={() => start_new()} />
                <Button kind="quiet" size="s" testId="qa-delete" disabled={sending || open_turn} onClick={() => set_deleting(true)}>{p("删除对话", "Delete chat")}</Button>
              </>
            )}
          </div>
          <div className="qa__transcript" ref={transcript} data-testid="qa-transcript" onScroll={remember_scroll}>
            {(!ready || loading) && <p className="hint">{p("正在读取对话…", "Loading conversation…")}</p>}
            {ready && !loading && turns.length === 0 && (
              <div className="qa__welcome">
                <h3>{p("今天，想把哪件事想清楚？", "What would you like to work through?")}</h3>
                <p>{p("梳理进展、准备下一次交流，或找出项目之间的关联。", "Ask about progress, prepare for a conversation, or connect the dots across projects.")}</p>
                <p className="hint">{p("输入 @，可以聚焦一个或多个项目。", "Type @ to focus on one or more projects.")}</p>
                <div className="chips">
                  {[["哪些项目需要我优先跟进？", "Which projects need my attention?"], ["帮我准备下一次专家交流。", "Help me prepare for my next meeting."], ["本周有哪些事项卡住了？", "What is blocking progress this week?"]].map(([zh, en]) => (
                    <Button key={zh} kind="secondary" size="s" onClick={() => { set_question(p(zh ?? "", en ?? "")); box.current?.focus(); }}>{p(zh ?? "", en ?? "")}</Button>
                  ))}
                </div>
              </div>
            )}
            {turns.map((turn) => {
              const pack = pack_of(turn);
              const document = document_of(turn);
              const answer = answer_of(turn);
              return (
                <article key={turn.id} className="qa-turn" data-testid="qa-turn" data-status={turn.status}>
                  <div className="qa-turn__ask">
                    <p className="qa-turn__question">{turn.question}</p>
                    <p className="hint">{scope_label(turn)} · {short_time_text(turn.created_at)}</p>
                  </div>
                  <div className="qa-turn__answer">
                    <h4 className="qa-turn__who">{p("工作台助手", "Workbench assistant")}</h4>
                    {document ? (
                      <ReadableDocumentView document={document} pack={pack} question={turn.question} />
                    ) : answer ? (
                      <>
                        {answer.claims.map((claim, i) => (
                          <div key={i} className="qa-claim" data-testid="qa-claim">
                            <p>
                              {claim.basis === "inference" && <span className="badge">{p("分析建议 · 推断", "Inference")}</span>} {stored_text(markdown_to_text(claim.text), lang)}
                            </p>
                            <EvidenceList citations={claim.citations} pack={pack} />
                          </div>
                        ))}
                        {answer.gaps.length > 0 && (
                          <details className="fold">
                            <summary>{p("还需要确认", "Still to clarify")} · {answer.gaps.length}</summary>
                            <ul>{answer.gaps.map((gap, i) => <li key={i}>{stored_text(markdown_to_text(gap), lang)}</li>)}</ul>
                          </details>
                        )}
                      </>
                    ) : turn.error ? (
                      <p className="status-line" data-testid="qa-turn-error">{turn.error}</p>
                    ) : OPEN_STATUSES.has(turn.status) ? (
                      <p className="hint">{p("正在结合工作记录思考，切换页面后会继续完成。", "Working through your records; this continues if you leave the page.")}</p>
                    ) : (
                      <p className="hint">{p("此轮问答已中断，可以重新发起。", "This turn was interrupted; you can ask again.")}</p>
                    )}
                  </div>
                  {(answer || document || RETRY_STATUSES.has(turn.status)) && (
                    <div className="qa-turn__actions">
                      {(answer || document) && (
                        <Button kind="quiet" size="s" icon="copy" onClick={() => void copy(turn)}>{copied === turn.id ? p("已复制", "Copied") : p("复制回答", "Copy answer")}</Button>
                      )}
                      {RETRY_STATUSES.has(turn.status) && (
                        <Button kind="quiet" size="s" icon="refresh" testId="qa-retry" disabled={sending || !model_ok} onClick={() => void retry(turn)}>{p("重试本轮", "Retry")}</Button>
                      )}
                    </div>
                  )}
                  {pack && (
                    <details className="fold qa-coverage">
                      <summary>{p("检索范围", "Retrieval scope")} · {pack.sources.length} {p("条依据", "sources")}</summary>
                      <div className="fold__body hint">
                        <p>{p("数据截至", "Snapshot")}：{date_text(pack.as_of)} {short_time_text(pack.as_of)}</p>
                        <p>{p("按相关性选取片段，未纳入候选记录", "Relevant excerpts were selected. Omitted candidates")}：{pack.omitted}</p>
                        {pack.notes.map((note, i) => <p key={i}>{note}</p>)}
                        <p>{p("可展开依据核对原始记录；推断仍需结合实际情况判断。", "Open the evidence to check the original records; inferences still need your judgement.")}</p>
                      </div>
                    </details>
                  )}
                </article>
              );
            })}
          </div>
          {notice ? (
            <div data-testid="qa-notice"><StatusLine message={notice} onDismiss={() => set_notice("")} /></div>
          ) : ready && !model_ok ? (
            <Button kind="quiet" className="qa__no-model" onClick={() => navigate_to("settings")} testId="qa-no-model">
              {p("请在上方选择模型；点击前往设置配置接口。", "Select a model above, or configure one in Settings.")}
            </Button>
          ) : null}
          <div className="qa__composer">
            <div className="qa__scope" data-testid="qa-scope">
              {expert.on && <span className="badge">{p("聚焦专家：", "Expert: ")}{expert.label}{expert.id === null ? p(" · 已删除", " · Deleted") : ""}</span>}
              {scope.map((id) => (
                <span key={id} className="badge qa__tag" data-testid="qa-scope-tag">
                  @ {work_title(id)}
                  {!expert_projects.includes(id) && (
                    <Button kind="quiet" size="s" icon="close" className="qa__tag-remove" aria-label={`${p("移除聚焦：", "Remove focus: ")}${work_title(id)}`}
                      onClick={() => set_scope((now) => now.filter((x) => x !== id))} />
                  )}
                </span>
              ))}
              {scope.length > 0 && !expert.on && <Button kind="quiet" size="s" onClick={() => set_scope([])}>{p("恢复全局", "All information")}</Button>}
              {scope.length === 0 && (
                <span className="hint">{expert.on ? p("当前范围：该专家记录", "This expert’s records") : p("当前范围：全部工作台信息", "Searching all workbench information")}</span>
              )}
            </div>
            {picker && (
              <div className="qa__picker" role="listbox" aria-label={p("聚焦项目", "Focus a project")} data-testid="qa-picker">
                {candidates.length === 0 && <p className="hint">{p("没有匹配的项目", "No matching projects")}</p>}
                {candidates.map((work, i) => (
                  <button key={work.id} type="button" role="option" aria-selected={i === highlight} className={`picker__option${i === highlight ? " is-active" : ""}`} onClick={() => pick(work)}>
                    {markdown_to_text(work.title)}{work.archived_at ? p(" · 已归档", " · Archived") : ""}
                  </button>
                ))}
              </div>
            )}
            <TextArea
              ref={box}
              rows={2}
              value={question}
              aria-label={p("输入问题", "Your question")}
              placeholder={p("有什么想了解的，直接问。输入 @ 聚焦项目。", "Ask anything about your work. Use @ to focus a project.")}
              onChange={(value) => on_input(value, box.current?.selectionStart ?? value.length)}
              onKeyDown={on_key}
              testId="qa-question"
              className="qa__question"
            />
            <div className="qa__composer-foot">
              <Button kind="quiet" size="s" onClick={() => set_picker(picker ? null : { start: null, query: "" })}>
                @ {scope.length > 0 || expert.on ? p("添加项目", "Add project") : p("全部工作信息", "All information")}
              </Button>
              <span className="hint qa__keys">{p("Enter 发送 · Shift + Enter 换行", "Enter to send · Shift + Enter for a new line")}</span>
              <Button
                testId="qa-send"
                aria-label={p("发送问题", "Send question")}
                disabled={!ready || loading || !model_ok || sending || open_turn || saving_model || question.trim() === "" || (expert.on && expert.id === null)}
                onClick={() => void send()}
              >
                {thinking ? p("思考中…", "Thinking…") : p("发送 ↑", "Send ↑")}
              </Button>
            </div>
            <p className="hint">{p("回答基于工作台记录，重要判断请核对依据。", "Answers use workbench records. Check the sources for important decisions.")}</p>
          </div>
        </section>
      </div>
      <Dialog
        open={deleting}
        title={p("删除对话", "Delete conversation")}
        onClose={() => set_deleting(false)}
        footer={
          <>
            <Button kind="secondary" onClick={() => set_deleting(false)}>{p("取消", "Cancel")}</Button>
            <Button kind="danger" testId="qa-delete-confirm" onClick={() => void remove()}>{p("确认删除", "Confirm deletion")}</Button>
          </>
        }
      >
        <p>{p("项目和工作记录会完整保留。", "Project and work records will be retained.")}</p>
      </Dialog>
    </div>
  );
}
