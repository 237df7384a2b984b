import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { CaptureBox } from "../../components/CaptureBox";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { Pagination } from "../../components/Pagination";
import { page_view } from "../../components/page_view";
import { is_clinical } from "../../components/project_scope";
import { StatusLine } from "../../components/StatusLine";
import { TypedNameDeleteDialog } from "../../components/TypedNameDeleteDialog";
import { run_command } from "../../services/commands";
import { status_label, kind_label, useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { bump, useRefresh } from "../../services/refresh";
import { useStore } from "../../services/store";
import { show_toast } from "../../services/toast";
import { navigate_to } from "../../shell/events";
import type { ViewProps } from "../types";
import { CognitionPanel } from "./CognitionPanel";
import { RoundPanel } from "./RoundPanel";
import { local_minutes } from "./time";

type Row = Record<string, any>;
type Tab = "all" | "clinical" | "non_clinical";
const TABS: Tab[] = ["all", "clinical", "non_clinical"];
const STATUSES = ["active", "paused", "waiting", "done"];

interface Detail {
  work: Row;
  latest_resume: Row | null;
  resume_history: Row[];
  tasks: Row[];
  waiting: Row[];
  calendar: Row[];
  files: Row[];
  linked_inbox: Row[];
  recent_activity: Row[];
}

function as_detail(value: unknown): Detail {
  const r = (value ?? {}) as Row;
  const list = (key: string) => (Array.isArray(r[key]) ? (r[key] as Row[]) : []);
  return {
    work: (r.work ?? {}) as Row,
    latest_resume: (r.latest_resume ?? null) as Row | null,
    resume_history: list("resume_history"),
    tasks: list("tasks"),
    waiting: list("waiting"),
    calendar: list("calendar"),
    files: list("files"),
    linked_inbox: list("linked_inbox"),
    recent_activity: list("recent_activity"),
  };
}

const message = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

function file_name(path: string): string {
  const parts = String(path).split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

type DeleteTarget = { kind: "task" | "waiting" | "calendar" | "resume"; record: Row };

export function WorksView({ destination, onSelectWork }: ViewProps) {
  const { t, p } = useI18n();
  const works_counter = useRefresh("works");
  const [works, set_works] = useState<Row[]>([]);
  const [tab, set_tab] = useState<Tab>("all");
  const [selected, set_selected] = useState<number | undefined>(undefined);
  const [detail, set_detail] = useState<Detail | null>(null);
  const [linked, set_linked] = useState<number[]>([]);
  const [workspaces, set_workspaces] = useState<Row[]>([]);
  const [error, set_error] = useState("");
  const [creating, set_creating] = useState(false);
  const [editing, set_editing] = useState(false);
  const [deleting, set_deleting] = useState<{ title: string; revision: number } | null>(null);
  const [delete_busy, set_delete_busy] = useState(false);
  const [delete_error, set_delete_error] = useState<string | null>(null);
  const [record_delete, set_record_delete] = useState<DeleteTarget | null>(null);
  const [capture_open, set_capture_open] = useState(false);
  const [category_busy, set_category_busy] = useState(false);
  const [attach_busy, set_attach_busy] = useState(false);
  const [existing, set_existing] = useState("");
  const [pages, set_pages] = useState<Record<string, number>>({});
  const selection = useRef(0);
  const shown = useRef<number | undefined>(undefined);
  const focus_resume = destination.resumeId;
  const focus_pending = useRef(false);
  const view_ref = useRef<HTMLDivElement>(null);
  const all_jobs = useStore(jobs);

  const in_tab = useCallback((w: Row, which: Tab) => which === "all" || w.category === which, []);
  const listed = useMemo(() => works.filter((w) => in_tab(w, tab)), [works, tab, in_tab]);

  const category_label = (category: unknown) =>
    category === "clinical" ? p("临床研究", "Clinical research") : category === "non_clinical" ? p("非临床研究", "Non-clinical work") : p("待分类", "Unclassified");

  const select = useCallback(
    (id: number | undefined) => {
      const count = ++selection.current;
      // A reload of the same project keeps what is shown (and the open folds) until it answers.
      if (id !== shown.current) {
        set_pages({});
        set_detail(null);
      }
      shown.current = id;
      set_selected(id);
      onSelectWork?.(id);
      if (id === undefined) return;
      Promise.all([
        run_command("get_work_detail", { id }),
        run_command("list_work_workspaces", { workId: id }),
        run_command("get_workspaces"),
      ]).then(
        ([d, ids, all]) => {
          if (count !== selection.current) return;
          set_detail(as_detail(d));
          set_linked(Array.isArray(ids) ? (ids as number[]) : []);
          set_workspaces(Array.isArray(all) ? (all as Row[]) : []);
        },
        (failure) => count === selection.current && set_error(message(failure)),
      );
    },
    [onSelectWork],
  );

  const reload_selected = () => select(selected);
  const clinical_work = (work_id: unknown) => is_clinical(works as unknown as Work[], typeof work_id === "number" ? work_id : null);

  // The record to delete again, as the project holds it now; none when it is gone.
  const reload_record = async (target: DeleteTarget): Promise<DeleteTarget | null> => {
    if (selected === undefined) return null;
    const fresh = as_detail(await run_command("get_work_detail", { id: selected }));
    set_detail(fresh);
    const same = (row: Row | null) => row !== null && row.id === target.record.id;
    const pool: Row[] =
      target.kind === "task" ? fresh.tasks
      : target.kind === "waiting" ? fresh.waiting
      : target.kind === "calendar" ? fresh.calendar
      : [fresh.latest_resume, ...fresh.resume_history].filter((row): row is Row => row !== null);
    const record = pool.find(same);
    return record ? { kind: target.kind, record } : null;
  };

  const load_list = useCallback(
    async (target?: number) => {
      try {
        const list = ((await run_command("list_works", { status: null })) as Row[]) ?? [];
        set_works(list);
        let wanted = target ?? selected ?? destination.id;
        if (target === undefined && selected === undefined && destination.resumeId !== undefined) {
          // A record that is gone is said so once the project is drawn.
          const location = (await run_command("get_entity_location", { kind: "resume_point", id: destination.resumeId }).catch(() => null)) as Row | null;
          if (typeof location?.work_id === "number") wanted = location.work_id;
        }
        const found = list.find((w) => w.id === wanted);
        if (found) {
          if (!in_tab(found, tab)) set_tab("all");
          select(found.id);
        } else {
          select(list.find((w) => in_tab(w, tab))?.id);
        }
      } catch (failure) {
        set_error(message(failure));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [selected, tab, destination.id],
  );

  useEffect(() => {
    focus_pending.current = focus_resume !== undefined;
  }, [focus_resume]);

  useEffect(() => {
    if (!focus_pending.current || !detail || detail.work.id !== selected) return;
    focus_pending.current = false;
    const found = view_ref.current?.querySelector(`[data-resume-id="${focus_resume}"]`);
    if (found) found.scrollIntoView({ block: "center" });
    else set_error(p("这条进展记录已不可用。", "This progress record is no longer available."));
  }, [detail, selected, focus_resume, p]);

  useEffect(() => {
    void load_list();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [works_counter]);

  const switch_tab = (next: Tab) => {
    set_tab(next);
    const current = works.find((w) => w.id === selected);
    if (!current || !in_tab(current, next)) select(works.find((w) => in_tab(w, next))?.id);
  };

  const act = async (step: () => Promise<unknown>, after?: () => void) => {
    set_error("");
    try {
      await step();
      after?.();
    } catch (failure) {
      set_error(message(failure));
    }
  };

  const work = detail?.work;
  const organizing = all_jobs.some((j) => j.status === "running" && j.command === "start_workspace_work_draft" && j.args.workId === selected);
  const unclassified = works.filter((w) => !w.category).length;
  const linked_rows = workspaces.filter((w) => linked.includes(w.id));
  const unlinked_rows = workspaces.filter((w) => !linked.includes(w.id));
  const paged = <T,>(name: string, list: T[]) => page_view(list, pages[name] ?? 1);
  const pager = (name: string, list: Row[]) => (
    <Pagination view={paged(name, list)} onChange={(page) => set_pages((all) => ({ ...all, [name]: page }))} />
  );

  const set_status = (status: string) =>
    work && act(() => run_command("update_work", { id: work.id, title: work.title, status, summary: work.summary ?? null }), () => void load_list(work.id));

  const archive = () => {
    if (!work || !window.confirm(t("work.archiveMessage", { title: work.title }))) return;
    void act(() => run_command("archive_work", { id: work.id }), () => {
      bump("works");
      void load_list();
    });
  };

  const set_category = async (category: string | null) => {
    if (!work) return;
    set_category_busy(true);
    await act(() => run_command("set_project_category", { workId: work.id, category, expectedRevision: work.revision }), () => {
      bump("works", "analysis");
      void load_list(work.id);
    });
    set_category_busy(false);
  };

  const confirm_delete = async (typed: string) => {
    if (!work || !deleting) return;
    set_delete_busy(true);
    set_delete_error(null);
    try {
      await run_command("delete_work", { id: work.id, confirmationName: typed, expectedRevision: deleting.revision });
      set_deleting(null);
      set_linked([]);
      set_workspaces([]);
      set_selected(undefined);
      show_toast(t("work.deleteSuccess"), "success");
      bump("works", "tasks", "waiting", "calendar", "brief", "analysis");
      await load_list(-1);
    } catch (failure) {
      set_delete_error(message(failure));
    } finally {
      set_delete_busy(false);
    }
  };

  const attach_folder = async () => {
    if (!work) return;
    set_attach_busy(true);
    await act(async () => {
      const path = await run_command("plugin:dialog|open", { options: { directory: true, multiple: false, title: t("work.attachFolder") } });
      if (typeof path !== "string" || !path) return;
      await run_command("attach_work_folder", { workId: work.id, path });
      bump("workspace", "works");
      reload_selected();
    });
    set_attach_busy(false);
  };

  const organize = () =>
    work &&
    !organizing &&
    act(() => run_command("start_workspace_work_draft", { workspaceId: linked[0] ?? null, workId: work.id })).catch(() => undefined);

  return (
    <div className="view view--works" data-testid="view-works" ref={view_ref}>
      <header className="view__head">
        <div>
          <h2 className="view__heading">{p("长期项目", "Projects")}</h2>
          <p className="muted">{t("work.description")}</p>
        </div>
        <Button testId="work-new" onClick={() => set_creating(true)}>
          {t("work.new")}
        </Button>
      </header>
      {error && <StatusLine message={error} onDismiss={() => set_error("")} />}

      <div className="tabs" role="tablist">
        {TABS.map((name) => (
          <button
            key={name}
            role="tab"
            aria-pressed={tab === name}
            className={`tab${tab === name ? " is-active" : ""}`}
            data-testid={`work-tab-${name}`}
            onClick={() => switch_tab(name)}
          >
            {name === "all" ? p("全部项目", "All projects") : category_label(name)} {works.filter((w) => in_tab(w, name)).length}
          </button>
        ))}
      </div>
      {unclassified > 0 && (
        <p className="muted">
          {p(`${unclassified} 个项目待分类，仍保留在「全部项目」中。`, `${unclassified} existing projects remain unclassified and are kept in All projects.`)}
        </p>
      )}

      <div className="split">
        <section className="split__list" aria-label={tab === "all" ? t("work.allWorks") : category_label(tab)}>
          <h3>
            {tab === "all" ? t("work.allWorks") : category_label(tab)} <span className="muted">{listed.length}</span>
          </h3>
          {listed.length === 0 && <EmptyState compact title={p("还没有项目", "No projects yet")} />}
          <ul className="list">
            {listed.map((w) => (
              <li key={w.id}>
                <button className={`list__item${w.id === selected ? " is-selected" : ""}`} data-testid="work-item" onClick={() => select(w.id)}>
                  <strong>{w.title}</strong>
                  <span className="muted">
                    {category_label(w.category)} · {status_label(w.status)}
                    {w.updated_at ? ` · ${local_minutes(w.updated_at)}` : ""}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </section>

        <section className="split__detail" data-testid="work-detail">
          {!work && (
            <EmptyState
              title={p("从一个项目开始", "Start with a project")}
              description={p("先给项目起个名字，进展与关联事项可以在工作中逐步补充。", "Create a project with a name. Add progress and related matters as work unfolds.")}
            />
          )}
          {work && detail && (
            <>
              <div className="card">
                <div className="row row--between">
                  <h3 data-testid="work-title">{work.title}</h3>
                  <span className="badge" data-testid="work-category">{category_label(work.category)}</span>
                  <Button variant="danger" testId="work-delete" onClick={() => { set_delete_error(null); set_deleting({ title: work.title, revision: work.revision }); }}>
                    {p("删除项目", "Delete project")}
                  </Button>
                </div>
                <details className="fold">
                  <summary>{p("项目设置", "Project settings")}</summary>
                  <div className="row">
                    {STATUSES.map((status) => (
                      <Button key={status} variant={work.status === status ? "primary" : "secondary"} aria-pressed={work.status === status} onClick={() => void set_status(status)}>
                        {status_label(status)}
                      </Button>
                    ))}
                    <Button variant="ghost" onClick={() => setTimeout(() => set_editing(true))}>{t("common.edit")}</Button>
                    <Button variant="ghost" onClick={archive}>{t("common.archive")}</Button>
                  </div>
                </details>
                {/* Plain selector until the shared project controls land. */}
                <label className="field">
                  <span>{p("项目分类", "Project category")}</span>
                  <select
                    data-testid="work-category-select"
                    value={work.category ?? ""}
                    disabled={category_busy}
                    onChange={(e) => void set_category(e.target.value || null)}
                  >
                    <option value="">{p("待分类", "Unclassified")}</option>
                    <option value="clinical">{category_label("clinical")}</option>
                    <option value="non_clinical">{category_label("non_clinical")}</option>
                  </select>
                </label>
                <div>
                  <h4>{p("希望达成什么", "Goal")}</h4>
                  <p>{work.summary || p("可以先说几句话，随后让秘书帮您理清目标。", "Record a few words or let the secretary help clarify the goal.")}</p>
                </div>
                <div className="row">
                  <Button variant="secondary" onClick={() => navigate_to({ view: "qa", workId: work.id })}>{p("问这个项目", "Ask about this project")}</Button>
                  <Button variant="secondary" onClick={() => set_capture_open((v) => !v)}>{p("记进展", "Record progress")}</Button>
                  <Button variant="secondary" onClick={() => set_capture_open(true)}>{p("加一件事", "Add a matter")}</Button>
                  <Button variant="secondary" loading={organizing} onClick={() => void organize()}>{p("让秘书整理", "Let secretary organize")}</Button>
                </div>
                <RoundPanel workId={work.id} />
                {organizing && <p className="muted">{t("work.backgroundHint")}</p>}
                {capture_open && (
                  <CaptureBox
                    context={{ workId: work.id, entityKind: "work", entityId: work.id }}
                    label={p("记在这个项目下", "Record for this project")}
                  />
                )}
              </div>

              <ProgressCard detail={detail} focusId={focus_resume} onChanged={reload_selected} onDelete={(record) => set_record_delete({ kind: "resume", record })} />

              {detail.linked_inbox.length > 0 && (
                <div className="card">
                  <h4>{p("关联原话 · 待整理", "Linked original notes · To organize")}</h4>
                  {paged("inbox", detail.linked_inbox).rows.map((note) => (
                    <div key={note.id} className="row">
                      <span>{note.content}</span>
                      <span className="muted">{local_minutes(note.created_at)}</span>
                      <button className="link" onClick={() => navigate_to({ view: "matters", section: "inbox", id: note.id, workId: work.id })}>
                        {p("查看原话", "View original note")} ↗
                      </button>
                    </div>
                  ))}
                  {pager("inbox", detail.linked_inbox)}
                </div>
              )}

              <div className="card">
                <h4>{t("work.waiting")}</h4>
                {detail.waiting.filter((w) => w.status === "open").length === 0 && <p className="muted">{t("work.noWaiting")}</p>}
                {paged("waiting", detail.waiting.filter((w) => w.status === "open")).rows.map((item) => (
                  <div key={item.id} className="row">
                    <button className="link" onClick={() => navigate_to("waiting", item.id, item.work_id)}>{item.title}</button>
                    <span className="muted">
                      {t("work.waitingDetail", { person: item.waiting_for || "—" })}
                      {item.follow_up_at ? ` · ${t("work.followUpDetail", { time: local_minutes(item.follow_up_at) })}` : ""}
                    </span>
                    <Button variant="ghost" onClick={() => void act(() => run_command("resolve_waiting", { id: item.id }), reload_selected)}>{t("common.resolve")}</Button>
                    <Button variant="ghost" onClick={() => set_record_delete({ kind: "waiting", record: item })}>{t("common.delete")}</Button>
                    {!clinical_work(item.work_id) && <ClinicalLinkDisclosure entityKind="waiting" entityId={item.id} onChange={reload_selected} />}
                  </div>
                ))}
                {pager("waiting", detail.waiting.filter((w) => w.status === "open"))}
              </div>

              <details className="fold card" data-testid="work-folders">
                <summary>{p("项目资料与目录认知", "Project folders & knowledge")}</summary>
                <div className="row">
                  <Button variant="secondary" loading={attach_busy} testId="work-attach-folder" onClick={() => void attach_folder()}>
                    {t("work.attachFolder")}
                  </Button>
                  {unlinked_rows.length > 0 && (
                    <>
                      <select value={existing} onChange={(e) => set_existing(e.target.value)} aria-label={t("work.existingFolder")}>
                        <option value="">{t("work.existingFolder")}</option>
                        {unlinked_rows.map((w) => (
                          <option key={w.id} value={w.id}>{w.name}</option>
                        ))}
                      </select>
                      <Button
                        variant="secondary"
                        disabled={!existing}
                        onClick={() =>
                          void act(() => run_command("link_work_workspace", { workId: work.id, workspaceId: Number(existing), isPrimary: linked.length === 0 }), () => {
                            set_existing("");
                            bump("workspace", "works");
                            reload_selected();
                          })
                        }
                      >
                        {t("work.linkFolder")}
                      </Button>
                    </>
                  )}
                </div>
                <ul className="list" data-testid="work-folder-list">
                  {linked_rows.map((w) => (
                    <li key={w.id} className="row">
                      <strong>{w.name}</strong>
                      <span className="muted">{w.root_path}</span>
                      <Button
                        variant="ghost"
                        onClick={() =>
                          void act(() => run_command("unlink_work_workspace", { workId: work.id, workspaceId: w.id }), () => {
                            bump("workspace", "works");
                            reload_selected();
                          })
                        }
                      >
                        {t("work.unlinkFolder")}
                      </Button>
                    </li>
                  ))}
                </ul>
                <p className="muted">{linked_rows.length ? t("work.folderSafeHint") : t("work.noFolderHint")}</p>
                <CognitionPanel scope="work" scopeId={work.id} testId="work-cognition" />
                {organizing && <p className="muted">{t("work.backgroundHint")}</p>}
              </details>

              <details className="fold card">
                <summary>{t("work.aiFiles")}</summary>
                {detail.files.length === 0 && <p className="muted">{t("work.noAiFiles")}</p>}
                {paged("files", detail.files).rows.map((ref) => (
                  <div key={ref.id} className={`row${ref.pinned ? " is-pinned" : ""}`}>
                    <button className="link" title={ref.path} onClick={() => void act(() => run_command("open_file", { path: ref.path }))}>
                      {ref.pinned ? "📌" : "📄"} {ref.label || file_name(ref.path)}
                    </button>
                    <Button variant="ghost" onClick={() => void act(() => run_command("update_work_file_ref", { id: ref.id, label: ref.label ?? null, pinned: !ref.pinned }), reload_selected)}>
                      {ref.pinned ? t("common.unpin") : t("common.pin")}
                    </Button>
                    <Button variant="ghost" onClick={() => void act(() => run_command("remove_work_file_ref", { id: ref.id }), reload_selected)}>{t("common.remove")}</Button>
                  </div>
                ))}
                {pager("files", detail.files)}
              </details>

              <details className="fold card">
                <summary>{t("work.calendar")}</summary>
                {detail.calendar.length === 0 && <p className="muted">{t("work.noCalendar")}</p>}
                {paged("calendar", detail.calendar).rows.map((event) => (
                  <div key={event.id} className="row">
                    <span className="muted">{local_minutes(event.start_at)}</span>
                    <button className="link" onClick={() => navigate_to("calendar", event.id, event.work_id)}>{event.title}</button>
                    <span className="muted">{kind_label(event.kind)}</span>
                    <Button variant="ghost" onClick={() => set_record_delete({ kind: "calendar", record: event })}>{t("common.delete")}</Button>
                    {!clinical_work(event.work_id) && <ClinicalLinkDisclosure entityKind="calendar" entityId={event.id} onChange={reload_selected} />}
                  </div>
                ))}
                {pager("calendar", detail.calendar)}
              </details>

              <div className="card" data-testid="work-tasks">
                <h4>{t("work.tasks")}</h4>
                {detail.tasks.length === 0 && <p className="muted">{t("work.noTasks")}</p>}
                {paged("tasks", detail.tasks).rows.map((task) => (
                  <div key={task.id} className="row" data-testid="work-task">
                    <button className={`link${task.status === "done" ? " is-done" : ""}`} onClick={() => navigate_to("task", task.id, task.work_id)}>
                      {task.title}
                    </button>
                    <span className="muted">
                      {status_label(task.status)}
                      {task.due_at ? ` · ${local_minutes(task.due_at)}` : ""}
                    </span>
                    {task.status !== "done" && (
                      <Button variant="ghost" onClick={() => void act(() => run_command("complete_task", { id: task.id }), reload_selected)}>{t("common.complete")}</Button>
                    )}
                    <Button variant="ghost" onClick={() => set_record_delete({ kind: "task", record: task })}>{t("common.delete")}</Button>
                    {!clinical_work(task.work_id) && <ClinicalLinkDisclosure entityKind="task" entityId={task.id} onChange={reload_selected} />}
                  </div>
                ))}
                {pager("tasks", detail.tasks)}
              </div>

              <details className="fold card">
                <summary>{t("work.activity")}</summary>
                {detail.recent_activity.length === 0 && <p className="muted">{t("work.noActivity")}</p>}
                {detail.recent_activity.map((entry) => (
                  <div key={entry.id} className="row">
                    <span className="muted">{local_minutes(entry.timestamp)}</span>
                    <span>{entry.display_text}</span>
                  </div>
                ))}
              </details>
            </>
          )}
        </section>
      </div>

      <WorkDialog
        open={creating}
        category={tab === "all" ? null : tab}
        onClose={() => set_creating(false)}
        onSaved={(id) => {
          set_creating(false);
          show_toast(t("settings.saved"), "success");
          bump("works", "brief");
          void load_list(id);
        }}
      />
      {work && (
        <WorkDialog
          open={editing}
          work={work}
          onClose={() => set_editing(false)}
          onSaved={(id) => {
            set_editing(false);
            show_toast(t("settings.saved"), "success");
            bump("works", "brief");
            void load_list(id);
          }}
        />
      )}
      <TypedNameDeleteDialog
        open={deleting !== null}
        title={t("work.deleteTitle")}
        name={deleting?.title ?? ""}
        busy={delete_busy}
        error={delete_error}
        onClose={() => set_deleting(null)}
        onConfirm={(typed) => void confirm_delete(typed)}
      >
        <p>{t("work.deleteMessage", { title: deleting?.title ?? "" })}</p>
        <p className="muted">{t("work.deleteImpact")}</p>
      </TypedNameDeleteDialog>
      <RecordDeleteDialog
        target={record_delete}
        onClose={() => set_record_delete(null)}
        onDeleted={() => { set_record_delete(null); reload_selected(); }}
        onReload={async (target) => {
          const fresh = await reload_record(target);
          set_record_delete(fresh);
          return fresh !== null;
        }}
      />
    </div>
  );
}

interface ProgressCardProps {
  detail: Detail;
  /** The progress record to bring forward and highlight. */
  focusId?: number;
  onChanged: () => void;
  onDelete: (record: Row) => void;
}

function ProgressCard({ detail, focusId, onChanged, onDelete }: ProgressCardProps) {
  const { t, p } = useI18n();
  const [state, set_state] = useState("");
  const [next, set_next] = useState("");
  const [remember, set_remember] = useState("");
  const [status, set_status] = useState("");
  const latest = detail.latest_resume;
  const waiting = detail.waiting.filter((w) => w.status === "open").slice(0, 3).map((w) => w.title).join(" · ");
  const save = async () => {
    if (!state.trim() && !next.trim()) {
      set_status(t("common.required"));
      return;
    }
    try {
      await run_command("create_resume_point", { workId: detail.work.id, currentState: state.trim(), nextStep: next.trim(), remember: remember.trim() });
      set_state("");
      set_next("");
      set_remember("");
      set_status("");
      show_toast(t("settings.saved"), "success");
      bump("works", "brief");
      onChanged();
    } catch (failure) {
      set_status(message(failure));
    }
  };
  return (
    <div className="card" data-testid="work-progress">
      <div className="row row--between">
        <h4>{p("目前进展 · 下一步", "Where we are · What comes next")}</h4>
        {latest && <Button variant="ghost" onClick={() => onDelete(latest)}>{p("删除这条进展", "Delete progress record")}</Button>}
      </div>
      {waiting && <p>{p("当前等待", "Waiting on")} {waiting}</p>}
      {latest ? (
        <dl data-resume-id={latest.id} className={latest.id === focusId ? "is-focused" : undefined}>
          <dt>{t("work.resumeCurrent")}</dt><dd>{latest.current_state || "—"}</dd>
          <dt>{t("work.resumeNext")}</dt><dd>{latest.next_step || "—"}</dd>
          <dt>{t("work.resumeRemember")}</dt><dd>{latest.remember || "—"}</dd>
        </dl>
      ) : (
        <p className="muted">{t("work.resumeEmpty")}</p>
      )}
      {status && <p className="field-error" role="alert">{status}</p>}
      {detail.resume_history.length > 0 && (
        <details className="fold" open={focusId !== undefined && latest?.id !== focusId && detail.resume_history.some((r) => r.id === focusId) ? true : undefined}>
          <summary>{t("work.resumeHistory", { count: detail.resume_history.length })}</summary>
          {detail.resume_history.map((record) => (
            <div key={record.id} className={`row${record.id === focusId ? " is-focused" : ""}`} data-resume-id={record.id} data-testid="work-resume-entry">
              <span className="muted">{local_minutes(record.created_at)}</span>
              <span>{record.current_state || "—"}</span>
              <span className="muted">{record.next_step || "—"}</span>
            </div>
          ))}
        </details>
      )}
      <details className="fold">
        <summary>{t("work.progressDetails")}</summary>
        <label className="field"><span>{t("work.resumeCurrent")}</span><textarea value={state} placeholder={t("work.resumeState")} onChange={(e) => set_state(e.target.value)} /></label>
        <label className="field"><span>{t("work.resumeNext")}</span><textarea value={next} placeholder={t("work.resumeNextPlaceholder")} onChange={(e) => set_next(e.target.value)} /></label>
        <label className="field"><span>{t("work.resumeRemember")}</span><textarea value={remember} placeholder={t("work.resumeRememberPlaceholder")} onChange={(e) => set_remember(e.target.value)} /></label>
        <Button onClick={() => void save()}>{t("work.saveResume")}</Button>
      </details>
      {detail.resume_history.length > 1 && (
        <details className="fold">
          <summary>{t("work.resumeHistory", { count: detail.resume_history.length })}</summary>
          {detail.resume_history.map((record) => (
            <div key={record.id} className="row" data-resume-id={record.id}>
              <span className="muted">{local_minutes(record.created_at)}</span>
              <span>{[record.current_state, record.next_step].filter(Boolean).join(" → ")}</span>
              <Button variant="ghost" onClick={() => onDelete(record)}>{t("common.delete")}</Button>
            </div>
          ))}
        </details>
      )}
    </div>
  );
}

function WorkDialog({ open, work, category = null, onClose, onSaved }: { open: boolean; work?: Row; category?: string | null; onClose: () => void; onSaved: (id: number) => void }) {
  const { t, p } = useI18n();
  const [title, set_title] = useState("");
  const [summary, set_summary] = useState("");
  const [status, set_status] = useState("active");
  const [chosen, set_chosen] = useState<string>("");
  const [error, set_error] = useState("");
  const [busy, set_busy] = useState(false);
  useEffect(() => {
    if (!open) return;
    set_title(work?.title ?? "");
    set_summary(work?.summary ?? "");
    set_status(work?.status ?? "active");
    set_chosen(category ?? "");
    set_error("");
  }, [open, work, category]);
  const save = async () => {
    const trimmed = title.trim();
    if (!trimmed) {
      set_error(t("common.required"));
      return;
    }
    set_busy(true);
    try {
      if (work) {
        await run_command("update_work", { id: work.id, title: trimmed, status, summary: summary.trim() || null });
        onSaved(work.id);
      } else {
        const created = (await run_command("create_work", { title: trimmed, status: "active", category: chosen || null })) as Row;
        if (summary.trim()) await run_command("update_work", { id: created.id, title: created.title, status: created.status, summary: summary.trim() });
        onSaved(created.id);
      }
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(false);
    }
  };
  return (
    <Dialog
      open={open}
      title={work ? t("common.edit") : t("work.new")}
      onClose={onClose}
      dismissible={!busy}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>{t("common.cancel")}</Button>
          <Button loading={busy} testId="work-dialog-save" onClick={() => void save()}>{work ? t("common.save") : t("common.create")}</Button>
        </>
      }
    >
      <label className="field">
        <span>{t("work.title")} *</span>
        <input data-testid="work-dialog-title" value={title} placeholder={t("work.placeholder")} onChange={(e) => set_title(e.target.value)} />
      </label>
      <label className="field">
        <span>{t("work.summary")}</span>
        <textarea rows={3} value={summary} onChange={(e) => set_summary(e.target.value)} />
      </label>
      {work ? (
        <label className="field">
          <span>{t("common.status")}</span>
          <select value={status} onChange={(e) => set_status(e.target.value)}>
            {STATUSES.map((s) => <option key={s} value={s}>{status_label(s)}</option>)}
          </select>
        </label>
      ) : (
        <label className="field">
          <span>{p("项目分类", "Project category")}</span>
          <select data-testid="work-dialog-category" value={chosen} onChange={(e) => set_chosen(e.target.value)}>
            <option value="">{p("暂不分类", "Decide later")}</option>
            <option value="clinical">{p("临床研究", "Clinical research")}</option>
            <option value="non_clinical">{p("非临床研究", "Non-clinical work")}</option>
          </select>
        </label>
      )}
      {error && <p className="field-error" role="alert">{error}</p>}
    </Dialog>
  );
}

interface RecordDeleteProps {
  target: DeleteTarget | null;
  onClose: () => void;
  onDeleted: () => void;
  /** Loads the record again and reopens the dialog with it; false when it is gone. */
  onReload: (target: DeleteTarget) => Promise<boolean>;
}

function RecordDeleteDialog({ target, onClose, onDeleted, onReload }: RecordDeleteProps) {
  const { t, p } = useI18n();
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [reloaded, set_reloaded] = useState(false);
  useEffect(() => set_error(""), [target]);
  useEffect(() => {
    if (target === null) set_reloaded(false);
  }, [target]);
  const reload = async () => {
    if (!target) return;
    set_busy(true);
    try {
      set_reloaded(await onReload(target));
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(false);
    }
  };
  const confirm = async () => {
    if (!target) return;
    const { kind, record } = target;
    set_busy(true);
    try {
      if (kind === "task" || kind === "waiting") {
        await run_command(kind === "task" ? "delete_task" : "delete_waiting", { id: record.id, confirmed: true, expectedUpdatedAt: record.updated_at, expectedRecord: record });
      } else {
        await run_command(kind === "calendar" ? "delete_calendar_event" : "delete_resume_point", { id: record.id });
      }
      bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "analysis", "brief");
      onDeleted();
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(false);
    }
  };
  return (
    <Dialog
      open={target !== null}
      title={p("删除这条记录？", "Delete this record?")}
      onClose={onClose}
      dismissible={!busy}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>{t("common.cancel")}</Button>
          <Button variant="danger" loading={busy} onClick={() => void confirm()}>{t("common.delete")}</Button>
        </>
      }
    >
      <p><strong>{target?.record.title ?? target?.record.current_state ?? ""}</strong></p>
      <p className="muted">{p("仅删除工作台中的这一条记录。项目内其他事项和源文件保持原样。", "Only this record in the workbench will be deleted. Other project records and source files will remain unchanged.")}</p>
      {reloaded && !error && <p role="status">{p("已载入当前版本，请核对后重新确认。", "Current version loaded. Check the item and confirm again.")}</p>}
      {error && <p className="field-error" role="alert">{error}</p>}
      {error && (
        <Button variant="secondary" disabled={busy} onClick={() => void reload()} testId="record-delete-reload">
          {p("刷新当前版本", "Reload current version")}
        </Button>
      )}
    </Dialog>
  );
}
