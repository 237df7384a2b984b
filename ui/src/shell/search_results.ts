import type { MessageKey } from "../i18n/zh-CN";
import { label_of, translate } from "../services/i18n";
import { destination_for, type Destination } from "../services/navigation";

type Row = Record<string, unknown>;

export interface SearchResult {
  works: Row[];
  files: Row[];
  tasks: Row[];
  waiting: Row[];
  calendar: Row[];
  inbox: Row[];
  resume_points: Row[];
  activity: Row[];
}

export const LISTS = ["works", "files", "tasks", "waiting", "calendar", "inbox", "resume_points", "activity"] as const;
export type ListName = (typeof LISTS)[number];

export function as_search_result(value: unknown): SearchResult {
  const record = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const result = {} as SearchResult;
  for (const list of LISTS) {
    const rows = record[list];
    result[list] = Array.isArray(rows) ? (rows.filter((r) => r && typeof r === "object") as Row[]) : [];
  }
  return result;
}

export function is_empty(result: SearchResult): boolean {
  return LISTS.every((list) => result[list].length === 0);
}

// Local time as YYYY-MM-DD HH:MM.
export function palette_time(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "—";
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const HEADINGS: Record<ListName, MessageKey> = {
  works: "search.works", files: "search.files", tasks: "search.tasks", waiting: "search.waiting",
  calendar: "search.calendar", inbox: "search.inbox", resume_points: "search.resume", activity: "search.activity",
};

export function heading(list: ListName, lang: string): string {
  return translate(HEADINGS[list], {}, lang);
}

const text = (value: unknown): string => (value === null || value === undefined || value === "" ? "" : String(value));
const or_dash = (value: unknown): string => text(value) || "—";
// Statuses and kinds come as codes; the palette shows their catalogue labels.
const status_of = (value: unknown, lang: string): string => label_of("status", value, lang);
const kind_of = (value: unknown, lang: string): string => label_of("kind", value, lang);

function last_component(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export interface Hit {
  title: string;
  detail: string;
  // null for an activity without a place to open: the palette shows it in a dialog.
  destination: Destination | null;
}

export function hit(list: ListName, row: Row, lang: string): Hit {
  switch (list) {
    case "works":
      return { title: text(row.title), detail: status_of(row.status, lang), destination: destination_for("work", row.id) };
    case "files": {
      const path = text(row.path);
      return { title: text(row.label) || last_component(path), detail: path, destination: { view: "workspace", filePath: path } };
    }
    case "tasks": {
      const due = typeof row.due_at === "number" ? ` · ${palette_time(row.due_at)}` : "";
      return { title: text(row.title), detail: `${status_of(row.status, lang)}${due}`, destination: destination_for("task", row.id) };
    }
    case "waiting":
      return {
        title: text(row.title),
        detail: translate("search.waitingDetail", { person: or_dash(row.waiting_for), status: status_of(row.status, lang) }, lang),
        destination: destination_for("waiting", row.id),
      };
    case "calendar":
      return {
        title: text(row.title),
        detail: `${palette_time(row.start_at)} · ${kind_of(row.kind, lang)}`,
        destination: destination_for("calendar", row.id),
      };
    case "inbox":
      return { title: text(row.content), detail: "", destination: destination_for("inbox", row.id) };
    case "resume_points":
      return {
        title: text(row.current_state) || text(row.next_step),
        detail: "",
        destination: destination_for("resume", row.id, row.work_id),
      };
    case "activity": {
      let destination: Destination | null = null;
      if (row.entity_type && row.entity_id) destination = destination_for(String(row.entity_type), row.entity_id, row.work_id);
      else if (text(row.path)) destination = { view: "workspace", filePath: text(row.path) };
      return { title: text(row.display_text), detail: palette_time(row.timestamp), destination };
    }
  }
}

export function activity_note(lang: string): string {
  return translate("search.historicalEventWithoutEditable", {}, lang);
}
