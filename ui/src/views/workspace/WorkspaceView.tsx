import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { Icon } from "../../components/Icon";
import { StatusLine } from "../../components/StatusLine";
import { read_analysis_runs } from "../../api/analysis";
import { open_file, reveal_in_explorer } from "../../api/desktop";
import * as ws from "../../api/workspace";
import { start_workspace_work_draft } from "../../api/works";
import { translate, useI18n } from "../../services/i18n";
import { bump, useRefresh } from "../../services/refresh";
import { show_toast, type ToastMessage } from "../../services/toast";
import { navigate_to } from "../../services/page_events";
import type { ViewProps } from "../types";
import { CognitionPanel } from "../../components/CognitionPanel";
import { DocumentList } from "./DocumentList";
import { FolderTable } from "./FolderTable";
import { IndexNotice, skipped_count } from "./IndexNotice";
import { comparison_form, display_path, draft_ended_notice, focus_directory, focused_file, type FocusedFile } from "./paths";

type Row = Record<string, any>;
interface Crumb {
  name: string;
  path: string;
}

const message = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));
const INDEXING_POLL_MS = 2000;

export function WorkspaceView({ destination }: ViewProps) {
  const { t, lang, backend } = useI18n();
  const refresh = useRefresh("workspace") + useRefresh("works") + useRefresh("proposals");
  const [directories, set_directories] = useState<Row[]>([]);
  const [selected, set_selected] = useState<Row | null>(null);
  const [trail, set_trail] = useState<Crumb[]>([]);
  const [entries, set_entries] = useState<Row[] | null>(null);
  const [sync, set_sync] = useState<Row | null>(null);
  const [doc_status, set_doc_status] = useState<Row | null>(null);
  // Counts the status loads: the document list reads its pages again with each.
  const [revision, set_revision] = useState(0);
  const [error, set_error] = useState("");
  const [busy, set_busy] = useState<string | null>(null);
  const [removing, set_removing] = useState<Row | null>(null);
  const [remove_error, set_remove_error] = useState("");
  const loads = useRef({ directories: 0, selection: 0, listing: 0 });
  const selected_id = useRef<number | null>(null);
  const first = useRef(true);
  // The file named on opening (comparison form), highlighted and scrolled to once listed.
  const [focused, set_focused] = useState("");
  const scroll_pending = useRef(false);
  const view_ref = useRef<HTMLDivElement>(null);

  const load_status = useCallback((directory: Row) => {
    const selection = loads.current.selection;
    set_revision((n) => n + 1);
    Promise.all([ws.workspace_sync_status(directory.id), ws.workspace_document_status(directory.id)]).then(
      ([s, d]) => {
        if (selection !== loads.current.selection || selected_id.current !== directory.id) return;
        set_sync(s as Row);
        set_doc_status(d as Row);
      },
      (failure) => selection === loads.current.selection && set_error(message(failure)),
    );
  }, []);

  const list_folder = useCallback((directory: Row, next_trail: Crumb[], focus_path?: string) => {
    const listing = ++loads.current.listing;
    set_entries(null);
    set_error("");
    set_trail(next_trail);
    ws.list_dir(next_trail[next_trail.length - 1]?.path ?? directory.root_path).then(
      (value) => {
        if (listing !== loads.current.listing || selected_id.current !== directory.id) return;
        const listed = Array.isArray(value) ? (value as Row[]) : [];
        set_entries(listed);
        if (focus_path === undefined) return;
        if (listed.some((entry) => comparison_form(String(entry.path)) === focus_path)) scroll_pending.current = true;
        else set_error(t("workspace.fileMovedNo"));
      },
      (failure) => listing === loads.current.listing && set_error(message(failure)),
    );
  }, [t]);

  const select = useCallback(
    (directory: Row, file?: FocusedFile) => {
      loads.current.selection += 1;
      selected_id.current = directory.id;
      set_selected(directory);
      set_sync(null);
      set_doc_status(null);
      const focus_path = file ? comparison_form(file.path) : undefined;
      set_focused(focus_path ?? "");
      list_folder(directory, file?.trail ?? [{ name: directory.name, path: directory.root_path }], focus_path);
      load_status(directory);
    },
    [list_folder, load_status],
  );

  // A first index of a big folder takes a while: the counts follow it until it ends.
  const indexing = doc_status?.indexing === true;
  useEffect(() => {
    if (!indexing || !selected) return;
    const timer = window.setTimeout(() => load_status(selected), INDEXING_POLL_MS);
    return () => window.clearTimeout(timer);
  }, [indexing, doc_status, selected, load_status]);

  useEffect(() => {
    if (!scroll_pending.current || entries === null) return;
    scroll_pending.current = false;
    view_ref.current?.querySelector("tr.is-focused")?.scrollIntoView({ block: "center" });
  }, [entries]);

  const load_directories = useCallback(async () => {
    const load = ++loads.current.directories;
    try {
      const list = (await ws.get_project_directories()) ?? [];
      if (load !== loads.current.directories) return;
      set_directories(list);
      const focus = first.current && (destination.workspaceId !== undefined || !!destination.filePath || !!destination.relativePath || destination.activityId !== undefined);
      first.current = false;
      if (focus) {
        const directory = focus_directory(list as { id: number; root_path: string }[], destination) as Row | null;
        const file = directory ? focused_file(String(directory.root_path), String(directory.name), destination) : null;
        if (!directory || file === null) {
          selected_id.current = null;
          set_selected(null);
          set_error(directory ? t("workspace.sourcePathUnavailable")
            : t("workspace.sourceNoLonger"));
          return;
        }
        select(directory, file);
        return;
      }
      const wanted = selected_id.current;
      if (list.length === 0) {
        selected_id.current = null;
        set_selected(null);
        return;
      }
      const kept = list.find((d) => d.id === wanted);
      if (kept && kept.id === selected_id.current) {
        set_selected(kept);
        load_status(kept);
      } else {
        select(kept ?? list[0]!);
      }
    } catch (failure) {
      set_error(message(failure));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [destination.workspaceId, load_status, select]);

  useEffect(() => {
    void load_directories();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);

  const press = async (name: string, step: () => Promise<unknown>, success: ToastMessage) => {
    if (!selected) return;
    set_busy(name);
    set_error("");
    try {
      await step();
      load_status(selected);
      show_toast(success, "success");
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(null);
    }
  };

  const confirm_remove = async () => {
    if (!removing) return;
    set_busy("remove");
    try {
      await ws.remove_workspace(removing.id);
      set_removing(null);
      bump("workspace", "works", "documents");
      show_toast(() => translate("workspace.directoryRemovedWorkbench"), "success");
    } catch (failure) {
      set_remove_error(message(failure));
    } finally {
      set_busy(null);
      void load_directories();
    }
  };

  // The job's end is announced by the job itself; the view adds where to look when a draft may wait.
  const draft = async () => {
    if (!selected) return;
    set_busy("draft");
    set_error("");
    try {
      const run_id = await start_workspace_work_draft(selected.id, null);
      load_status(selected);
      const runs = await read_analysis_runs(30).catch(() => []);
      const notice = draft_ended_notice(runs.find((run) => run.id === run_id));
      if (notice) show_toast(() => translate(notice), "success");
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(null);
    }
  };

  const file_action = (action: "open" | "reveal", path: string) =>
    void (action === "open" ? open_file(path) : reveal_in_explorer(path)).catch((failure) => set_error(message(failure)));

  const open_entry = (entry: Row) => {
    if (!selected) return;
    if (entry.is_dir) list_folder(selected, [...trail, { name: entry.name, path: entry.path }]);
    else void open_file(entry.path).catch((failure) => set_error(message(failure)));
  };

  const time_text = (seconds: unknown) =>
    typeof seconds === "number" && seconds > 0
      ? new Date(seconds * 1000).toLocaleString(lang, { dateStyle: "medium", timeStyle: "short" })
      : "—";
  const skipped = doc_status ? skipped_count(doc_status) : 0;

  return (
    <div className="view view--workspace" data-testid="view-workspace" ref={view_ref}>
      <header className="view__head">
        <div>
          <p className="muted">Qalo Desktop</p>
          <h2 className="view__heading">{t("workspace.title")}</h2>
          <p className="muted">{t("workspace.foldersLinkedProjects")}</p>
        </div>
        <Button variant="secondary" onClick={() => navigate_to("works")}>{t("workspace.linkFolderProjects")}</Button>
      </header>
      {error && <StatusLine message={error} onDismiss={() => set_error("")} />}

      <section aria-label={t("workspace.projectDirectories")}>
        {directories.length === 0 && (
          <EmptyState
            title={t("workspace.noProjectFolders")}
            description={t("workspace.openProjectLink")}
            action={{ label: t("workspace.goProjects"), onClick: () => navigate_to("works") }}
          />
        )}
        <div className="cards">
          {directories.map((directory) => {
            const projects = (directory.projects ?? []) as Row[];
            const removable = projects.every((w) => w.status === "archived");
            return (
              <div key={directory.id} className={`card${directory.id === selected?.id ? " is-selected" : ""}`} data-testid="workspace-directory">
                <Button variant="ghost" className="workspace-directory__open" aria-current={directory.id === selected?.id || undefined} onClick={() => select(directory)}>
                  <Icon name="folder" size={16} />
                  <strong>{directory.name}</strong>
                  <span className="muted workspace-directory__path">{display_path(directory.root_path)}</span>
                </Button>
                <div className="row">
                  {projects.map((w) => (
                    <Button key={w.id} variant="secondary" className="btn--small" onClick={() => navigate_to("works", w.id)}>
                      {w.title} · {w.status === "archived" ? t("status.archived") : t("workspace.linked")}
                    </Button>
                  ))}
                </div>
                <div className="row row--between">
                  <span className="muted">
                    {removable
                      ? t("workspace.allLinkedProjects")
                      : t("workspace.linkedUnarchivedProject")}
                  </span>
                  <Button variant="ghost" disabled={!removable || busy === "remove"} onClick={() => { set_remove_error(""); set_removing(directory); }}>
                    {t("common.remove")}
                  </Button>
                </div>
              </div>
            );
          })}
        </div>
      </section>

      {selected && (
        <section className="workspace__selected">
          <div className="row row--between workspace__folder-head">
            <nav className="breadcrumb" aria-label={t("workspace.currentFolder")} data-testid="workspace-breadcrumb">
              {trail.map((crumb, index) => (
                <span key={crumb.path} className="breadcrumb__step">
                  {index > 0 && <Icon name="chevron-right" size={14} />}
                  <Button variant="ghost" testId="workspace-crumb" title={display_path(crumb.path)} aria-current={index === trail.length - 1 ? "location" : undefined} onClick={() => list_folder(selected, trail.slice(0, index + 1))}>
                    {crumb.name}
                  </Button>
                </span>
              ))}
            </nav>
            <Button variant="secondary" loading={busy === "scan"} onClick={() => void press("scan", async () => { await ws.workspace_rescan(selected.id); bump("workspace"); }, () => translate("feedback.scanComplete"))}>
              {t("workspace.scanNow")}
            </Button>
          </div>
          <IndexNotice key={`notice-${selected.id}`} status={doc_status} />
          {sync && (
            <div className="card">
              <h4>{t("workspace.syncStatus")}</h4>
              <p>{sync.watching ? (sync.paused ? t("workspace.paused") : t("workspace.watching")) : t("workspace.includedScheduledAnalysis")}</p>
              <p>{t("workspace.fileCount", { count: sync.baseline_count ?? 0 })}</p>
              <p>{sync.last_scan ? t("workspace.lastScan", { time: time_text(sync.last_scan) }) : t("workspace.neverScanned")}</p>
              {sync.last_warning && <p className="field-warning">{backend(sync.last_warning)}</p>}
            </div>
          )}
          <CognitionPanel scope="workspace" scopeId={selected.id} testId="workspace-cognition" />

          {entries === null && <p className="muted">{t("common.loading")}</p>}
          {entries !== null && entries.length === 0 && <p className="muted">{t("workspace.empty")}</p>}
          {entries !== null && entries.length > 0 && (
            <FolderTable key={`listing-${loads.current.listing}`} entries={entries as ws.DirEntry[]} focused={focused} time_text={time_text} onOpen={open_entry} onFile={file_action} />
          )}

          <div className="card" data-testid="workspace-documents">
            <h4>{t("workspace.documents")}</h4>
            <p className="muted" role="status" data-testid="workspace-documents-status">
              {doc_status
                ? `${indexing ? `${t("workspace.indexing")} · ` : ""}${t("workspace.readyCount", { count: doc_status.ready ?? 0 })} · ${t("workspace.skippedCount", { count: skipped })}`
                : t("common.loading")}
            </p>
            <div className="row">
              <Button variant="secondary" loading={busy === "reindex"} onClick={() => void press("reindex", () => ws.reindex_workspace_documents(selected.id), () => translate("workspace.documentsIndexed"))}>
                {t("workspace.reindex")}
              </Button>
              <Button variant="secondary" loading={busy === "draft"} onClick={() => void draft()}>
                {t("workspace.generateDraft")}
              </Button>
            </div>
            <DocumentList key={selected.id} workspaceId={selected.id} total={doc_status ? Number(doc_status.total ?? 0) : null} revision={revision} onError={set_error} />
          </div>

          <details className="fold">
            <summary>{t("workspace.allProjectContext")}</summary>
            <CognitionPanel scope="global" testId="global-cognition" />
          </details>
        </section>
      )}

      <Dialog
        open={removing !== null}
        title={t("workspace.removeDirectoryWorkbench")}
        onClose={() => set_removing(null)}
        dismissible={busy !== "remove"}
        footer={
          <>
            <Button variant="secondary" disabled={busy === "remove"} onClick={() => set_removing(null)}>{t("common.cancel")}</Button>
            <Button variant="danger" loading={busy === "remove"} onClick={() => void confirm_remove()}>{t("workspace.removeWorkbench")}</Button>
          </>
        }
      >
        <p>
          {t("workspace.removeArchivedProject", { name: removing?.name ?? "" })}
        </p>
        {remove_error && <p className="field-error" role="alert">{remove_error}</p>}
      </Dialog>
    </div>
  );
}
