import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Task, WaitingItem, Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { EmptyState } from "../../components/EmptyState";
import { Pagination } from "../../components/Pagination";
import { ProjectFilter } from "../../components/ProjectControls";
import { PAGE_SIZE, page_view } from "../../components/page_view";
import { filter_work, initial_filter, is_clinical } from "../../components/project_scope";
import { useI18n } from "../../services/i18n";
import { CompletionFeedback } from "../../components/CompletionFeedback";
import { DeleteItemDialog, type DeletedRecord } from "../../components/DeleteItemDialog";

/**
 * The frame of a task or waiting list: head, feedback, filters, one page of rows, pager,
 * and the confirmed deletion. It keeps the project filter and the page; the page goes
 * back to 1 when the filter or `resetKey` changes.
 */
export function ItemList<T extends Task | WaitingItem>({
  heading, kind, doneMode = false, works, rows, workId, resetKey, filters, error, onCreate, onReload, focusId, main, actions, onEdit,
}: {
  heading: string;
  kind: "task" | "waiting";
  /** Finished items: nothing new is made from this list. */
  doneMode?: boolean;
  works: readonly Work[];
  /** The rows for a project filter value, in the order shown. */
  rows: (project: string) => T[];
  workId?: number;
  resetKey: string;
  filters?: ReactNode;
  error: string;
  /** With the work the filter names, for a new item. */
  onCreate: (work: number | null) => void;
  onReload: () => void;
  focusId?: number;
  main: (row: T) => ReactNode;
  actions: (row: T) => ReactNode;
  onEdit: (row: T) => void;
}) {
  const { t } = useI18n();
  const [project, set_project] = useState(initial_filter(workId));
  const [page, set_page] = useState(1);
  const [deleting, set_deleting] = useState<T | null>(null);
  useEffect(() => set_page(1), [project, resetKey]);
  const shown = useMemo(() => rows(project), [rows, project]);
  const view = page_view(shown, page);
  const list_ref = useRef<HTMLUListElement>(null);
  // A record opened from elsewhere shows once on its page, scrolled into view.
  const focus_shown = useRef<number | undefined>(undefined);
  const focus_index = focusId ? shown.findIndex((row) => row.id === focusId) : -1;
  useEffect(() => {
    if (focus_index < 0 || focus_shown.current === focusId) return;
    focus_shown.current = focusId;
    set_page(Math.floor(focus_index / PAGE_SIZE) + 1);
    window.requestAnimationFrame(() => list_ref.current?.querySelector(".is-focused")?.scrollIntoView({ block: "center" }));
  }, [focus_index, focusId]);
  return (
    <section className="matters-list" aria-label={heading}>
      <div className="matters-list__head">
        <h3>{heading}</h3>
        {!doneMode && <Button onClick={() => onCreate(filter_work(project))}>{t("common.create")}</Button>}
      </div>
      <CompletionFeedback place={doneMode ? "done" : kind === "task" ? "plan" : "waiting"} error={error} onUndone={onReload} />
      <div className="matters-list__filters">
        {filters}
        <ProjectFilter works={works} value={project} onChange={set_project} />
      </div>
      {view.rows.length === 0 ? (
        <EmptyState title={t("common.empty")} compact />
      ) : (
        <ul ref={list_ref} className="item-rows" data-testid={`${kind}-rows`}>
          {view.rows.map((row) => (
            <li key={row.id} className={`item-row${row.id === focusId ? " is-focused" : ""}`} data-testid={`${kind}-row`}>
              <div className="item-row__main">{main(row)}</div>
              <div className="item-row__actions">
                {actions(row)}
                <Button variant="ghost" onClick={() => onEdit(row)}>{t("common.edit")}</Button>
                <Button variant="ghost" onClick={() => set_deleting(structuredClone(row))}>{t("common.delete")}</Button>
              </div>
              {!is_clinical(works, row.work_id) && <ClinicalLinkDisclosure entityKind={kind} entityId={row.id} />}
            </li>
          ))}
        </ul>
      )}
      <Pagination view={view} onChange={set_page} />
      {deleting && (
        <DeleteItemDialog
          target={{ kind, record: deleting } as DeletedRecord}
          works={works}
          onClose={() => set_deleting(null)}
          onDeleted={() => {
            set_deleting(null);
            onReload();
          }}
        />
      )}
    </section>
  );
}
