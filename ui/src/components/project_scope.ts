import type { Work } from "../api/matters";

/** One option of the project selector; `value` null is "no work". */
export interface ScopeOption {
  value: number | null;
  label: string;
  disabled: boolean;
}

export interface ScopeLabels {
  empty: string;
  archived: string;
  missing: string;
}

/**
 * The selector's options: the empty option, every work not archived, the current work
 * when it is archived (not selectable), and the current work id when no work has it.
 */
export function scope_options(works: readonly Work[], current: number | null, required: boolean, labels: ScopeLabels): ScopeOption[] {
  const options: ScopeOption[] = [{ value: null, label: labels.empty, disabled: required }];
  for (const work of works) {
    if (work.status !== "archived") options.push({ value: work.id, label: work.title, disabled: false });
    else if (work.id === current) options.push({ value: work.id, label: `${work.title} · ${labels.archived}`, disabled: true });
  }
  if (current !== null && !works.some((work) => work.id === current)) {
    options.push({ value: current, label: labels.missing, disabled: true });
  }
  return options;
}

/** The project filter's value: "all", "independent" or a work id as text. */
export type ProjectFilterValue = string;

export function matches_project_filter(filter: ProjectFilterValue, work_id: number | null | undefined): boolean {
  if (filter === "all") return true;
  if (filter === "independent") return work_id === null || work_id === undefined;
  return work_id !== null && work_id !== undefined && String(work_id) === filter;
}

/** The work a filter names, for a new item's default; null for "all" and "independent". */
export function filter_work(filter: ProjectFilterValue): number | null {
  const id = Number(filter);
  return Number.isSafeInteger(id) && id > 0 ? id : null;
}

/** The initial filter of a view given an optional work id. */
export function initial_filter(work_id: number | null | undefined): ProjectFilterValue {
  return work_id ? String(work_id) : "all";
}

export function is_clinical(works: readonly Work[], work_id: number | null | undefined): boolean {
  return work_id !== null && work_id !== undefined && works.some((w) => w.id === work_id && w.category === "clinical");
}

/** The clinical works an item may also be shown in: open ones other than its own, and the one it is linked to now. */
export function clinical_choices(works: readonly Work[], own_work_id: number | null, stored: number | null): Work[] {
  return works.filter((w) => w.category === "clinical" && w.id !== own_work_id && (w.status !== "archived" || w.id === stored));
}
