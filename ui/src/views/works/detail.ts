import type { ReactNode } from "react";
import type { PageView } from "../../components/page_view";
import { translate } from "../../services/i18n";

export type Row = Record<string, any>;

// The project page as get_work_detail answers it.
export interface Detail {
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

export function as_detail(value: unknown): Detail {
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

export const message = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

export function file_name(path: string): string {
  const parts = String(path).split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export type DeleteTarget = { kind: "task" | "waiting" | "calendar" | "resume"; record: Row };

/**
 * Whom an item shown on this project belongs to when it is not the project's own (it came through
 * a clinical link): the other project's title, "original project" when that one is not loaded, or
 * "independent" for an item without project. Null for the project's own items.
 */
export function owner_of(item: Row, work_id: number, works: readonly Row[], lang: string): string | null {
  const owner = item.work_id;
  if (owner === work_id) return null;
  if (owner === null || owner === undefined) return translate("work.independentMatter", {}, lang);
  return works.find((w) => w.id === owner)?.title ?? translate("work.originalProject", {}, lang);
}

/** Each list of the page has its own page number. */
export interface Paging {
  rows<T>(name: string, list: T[]): PageView<T>;
  pager(name: string, list: Row[]): ReactNode;
}

/** What every section of the project page is given. */
export interface SectionProps {
  detail: Detail;
  works: readonly Row[];
  paging: Paging;
  /** Runs a change; its failure goes to the view's error line. */
  act: (step: () => Promise<unknown>, after?: () => void) => Promise<void>;
  reload: () => void;
  onDelete: (target: DeleteTarget) => void;
}
