import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/EmptyState";
import { ListRow } from "../../components/ListRow";
import { Tabs } from "../../components/Tabs";
import { Pagination } from "../../components/Pagination";
import { page_view } from "../../components/page_view";
import { get_entity_location } from "../../api/matters";
import { get_workspaces } from "../../api/workspace";
import { archive_work, get_work_detail, list_work_workspaces, list_works } from "../../api/works";
import { status_label, translate, useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { bump, useRefresh } from "../../services/refresh";
import { useStore } from "../../services/store";
import { show_toast } from "../../services/toast";
import type { ViewProps } from "../types";
import { CompletionFeedback } from "../../components/CompletionFeedback";
import { ActivityFold } from "./ActivityFold";
import { CalendarFold } from "./CalendarFold";
import { as_detail, message, type DeleteTarget, type Detail, type Paging, type Row, type SectionProps } from "./detail";
import { FilesFold } from "./FilesFold";
import { FoldersCard } from "./FoldersCard";
import { LinkedNotes } from "./LinkedNotes";
import { ProgressCard } from "./ProgressCard";
import { ProjectHead } from "./ProjectHead";
import { RecordDeleteDialog } from "./RecordDeleteDialog";
import { TasksCard } from "./TasksCard";
import { local_minutes } from "./time";
import { WaitingCard } from "./WaitingCard";
import { WorkDeleteDialog, type WorkToDelete } from "./WorkDeleteDialog";
import { WorkDialog } from "./WorkDialog";

type Tab = "all" | "clinical" | "non_clinical";
const TABS: Tab[] = ["all", "clinical", "non_clinical"];

export function WorksView({ destination, onSelectWork }: ViewProps) {
  const { t } = useI18n();
  const works_counter = useRefresh("works");
  const [works, set_works] = useState<Row[]>([]);
  const [loaded, set_loaded] = useState(false);
  const [tab, set_tab] = useState<Tab>("all");
  const [selected, set_selected] = useState<number | undefined>(undefined);
  const [detail, set_detail] = useState<Detail | null>(null);
  const [linked, set_linked] = useState<number[]>([]);
  const [workspaces, set_workspaces] = useState<Row[]>([]);
  const [error, set_error] = useState("");
  const [creating, set_creating] = useState(false);
  const [editing, set_editing] = useState(false);
  const [deleting, set_deleting] = useState<WorkToDelete | null>(null);
  const [record_delete, set_record_delete] = useState<DeleteTarget | null>(null);
  const [pages, set_pages] = useState<Record<string, number>>({});
  const selection = useRef(0);
  const shown = useRef<number | undefined>(undefined);
  const loads = useRef(0);
  const load_target = useRef<number | null | undefined>(undefined);
  const focus_resume = destination.resumeId;
  const focus_pending = useRef(false);
  const view_ref = useRef<HTMLDivElement>(null);
  const all_jobs = useStore(jobs);

  const in_tab = useCallback((w: Row, which: Tab) => which === "all" || w.category === which, []);
  const listed = useMemo(() => works.filter((w) => in_tab(w, tab)), [works, tab, in_tab]);

  const category_label = (category: unknown) =>
    category === "clinical" ? t("work.clinicalResearch") : category === "non_clinical" ? t("work.nonClinicalWork") : t("work.unclassified");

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
        get_work_detail(id),
        list_work_workspaces(id),
        get_workspaces(),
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

  // The record to delete again, as the project holds it now; none when it is gone.
  const reload_record = async (target: DeleteTarget): Promise<DeleteTarget | null> => {
    if (selected === undefined) return null;
    const fresh = as_detail(await get_work_detail(selected));
    set_detail(fresh);
    const pool: Row[] =
      target.kind === "task" ? fresh.tasks
      : target.kind === "waiting" ? fresh.waiting
      : target.kind === "calendar" ? fresh.calendar
      : [fresh.latest_resume, ...fresh.resume_history].filter((row): row is Row => row !== null);
    const record = pool.find((row) => row.id === target.record.id);
    return record ? { kind: target.kind, record } : null;
  };

  // `target`: the project to select; null drops the selection first (it was deleted or archived).
  // Loads overlap (a change reloads directly and through its bump): only the newest one's reply is
  // taken, and it keeps the target an older one was given.
  const load_list = useCallback(
    async (asked?: number | null) => {
      const mine = ++loads.current;
      const target = asked !== undefined ? asked : load_target.current;
      load_target.current = target;
      try {
        const list = ((await list_works()) as Row[]) ?? [];
        if (mine !== loads.current) return;
        set_works(list);
        set_loaded(true);
        const current = shown.current;
        let wanted = target === null ? undefined : (target ?? current ?? destination.id);
        if (target === undefined && current === undefined && destination.resumeId !== undefined) {
          // A record that is gone is said so once the project is drawn.
          const location = await get_entity_location("resume_point", destination.resumeId).catch(() => null);
          if (mine !== loads.current) return;
          if (typeof location?.work_id === "number") wanted = location.work_id;
        }
        load_target.current = undefined;
        const found = list.find((w) => w.id === wanted);
        if (found) {
          if (!in_tab(found, tab)) set_tab("all");
          select(found.id);
        } else {
          // After an archive the archived project may head the list; it is not picked again.
          const pool = list.filter((w) => in_tab(w, tab));
          select((target === null ? pool.find((w) => !w.archived_at && w.status !== "archived") : pool[0])?.id);
        }
      } catch (failure) {
        if (mine !== loads.current) return;
        load_target.current = undefined;
        set_error(message(failure));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [tab, destination.id],
  );

  useEffect(() => {
    focus_pending.current = focus_resume !== undefined;
  }, [focus_resume]);

  useEffect(() => {
    if (!focus_pending.current || !detail || detail.work.id !== selected) return;
    focus_pending.current = false;
    const found = view_ref.current?.querySelector(`[data-resume-id="${focus_resume}"]`);
    if (found) found.scrollIntoView({ block: "center" });
    else set_error(t("work.progressRecordNoLonger"));
  }, [detail, selected, focus_resume, t]);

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
  const paging: Paging = {
    rows: (name, list) => page_view(list, pages[name] ?? 1),
    pager: (name, list) => (
      <Pagination view={page_view(list, pages[name] ?? 1)} onChange={(page) => set_pages((all) => ({ ...all, [name]: page }))} />
    ),
  };

  const archive = () => {
    if (!work || !window.confirm(t("work.archiveMessage", { title: work.title }))) return;
    const archived = work.id;
    void act(() => archive_work(archived), () => {
      bump("works");
      void load_list(selected === archived ? null : undefined);
    });
  };

  const deleted = async () => {
    set_deleting(null);
    set_linked([]);
    set_workspaces([]);
    show_toast(() => translate("work.deleteSuccess"), "success");
    bump("works", "tasks", "waiting", "calendar", "brief", "analysis");
    await load_list(null);
  };

  const saved = (id: number) => {
    set_creating(false);
    set_editing(false);
    show_toast(() => translate("settings.saved"), "success");
    bump("works", "brief");
    void load_list(id);
  };

  const sections = (d: Detail): SectionProps => ({
    detail: d, works, paging, act, reload: reload_selected, onDelete: set_record_delete,
  });

  return (
    <div className="view view--works" data-testid="view-works" ref={view_ref}>
      <header className="view__head">
        <div>
          <h2 className="view__heading">{t("work.projects")}</h2>
          <p className="muted">{t("work.description")}</p>
        </div>
        <Button testId="work-new" onClick={() => set_creating(true)}>
          {t("work.new")}
        </Button>
      </header>
      <CompletionFeedback place="works" error={error} onUndone={() => (selected === undefined ? void load_list() : reload_selected())} />

      {loaded && works.length === 0 ? (
        <EmptyState
          title={t("work.startWithProject")}
          description={t("work.createProjectWithName")}
        />
      ) : (
        <>
          <Tabs
            label={t("work.projectCategory")}
            value={tab}
            onChange={switch_tab}
            items={TABS.map((name) => ({
              value: name,
              testId: `work-tab-${name}`,
              label: `${name === "all" ? t("work.allWorks") : category_label(name)} ${works.filter((w) => in_tab(w, name)).length}`,
            }))}
          />
          {unclassified > 0 && (
            <p className="muted">
              {t("work.existingProjectsRemainUnclassified", { unclassified })}
            </p>
          )}

          <div className="split">
            <section className="split__list" aria-label={tab === "all" ? t("work.allWorks") : category_label(tab)}>
              <h3>
                {tab === "all" ? t("work.allWorks") : category_label(tab)} <span className="muted">{listed.length}</span>
              </h3>
              {loaded && listed.length === 0 && <EmptyState compact title={t("work.noProjectsYet")} />}
              <ul className="list-rows">
                {listed.map((w) => (
                  <li key={w.id}>
                    <ListRow
                      testId="work-item"
                      selected={w.id === selected}
                      onClick={() => select(w.id)}
                      title={w.title}
                      meta={`${category_label(w.category)} · ${status_label(w.status)}${w.updated_at ? ` · ${local_minutes(w.updated_at)}` : ""}`}
                    />
                  </li>
                ))}
              </ul>
            </section>

            <section className="split__detail" data-testid="work-detail">
              {work && detail && (
                <>
                  <ProjectHead
                    detail={detail}
                    draftFolder={linked[0] ?? null}
                    organizing={organizing}
                    categoryLabel={category_label}
                    act={act}
                    onError={set_error}
                    onChanged={() => void load_list(work.id)}
                    onEdit={() => set_editing(true)}
                    onArchive={archive}
                    onDelete={() => set_deleting({ id: work.id, title: work.title, revision: work.revision })}
                  />
                  <ProgressCard detail={detail} focusId={focus_resume} onChanged={reload_selected} onDelete={(record) => set_record_delete({ kind: "resume", record })} />
                  <LinkedNotes {...sections(detail)} />
                  <WaitingCard {...sections(detail)} />
                  <FoldersCard
                    workId={work.id}
                    linked={workspaces.filter((w) => linked.includes(w.id))}
                    unlinked={workspaces.filter((w) => !linked.includes(w.id))}
                    organizing={organizing}
                    act={act}
                    reload={reload_selected}
                  />
                  <FilesFold {...sections(detail)} />
                  <CalendarFold {...sections(detail)} />
                  <TasksCard {...sections(detail)} />
                  <ActivityFold detail={detail} />
                </>
              )}
            </section>
          </div>
        </>
      )}

      <WorkDialog open={creating} category={tab === "all" ? null : tab} works={works} onClose={() => set_creating(false)} onSaved={saved} />
      {work && <WorkDialog open={editing} work={work} works={works} onClose={() => set_editing(false)} onSaved={saved} />}
      <WorkDeleteDialog target={deleting} onClose={() => set_deleting(null)} onDeleted={() => void deleted()} />
      <RecordDeleteDialog
        target={record_delete}
        works={works}
        onClose={() => set_record_delete(null)}
        onDeleted={() => {
          set_record_delete(null);
          reload_selected();
        }}
        onReload={async (target) => {
          const fresh = await reload_record(target);
          set_record_delete(fresh);
          return fresh !== null;
        }}
      />
    </div>
  );
}
