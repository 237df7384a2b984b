import { run_command } from "../services/commands";
import { start_job } from "../services/jobs";

// Records of the matters commands, as the back end writes them.

export interface Work {
  id: number;
  title: string;
  status: string;
  category?: string | null;
  archived_at?: number | null;
  updated_at?: number;
  [field: string]: unknown;
}

export interface Task {
  id: number;
  work_id: number | null;
  title: string;
  status: string;
  priority: string;
  due_at: number | null;
  scheduled_start: number | null;
  scheduled_end: number | null;
  notes: string | null;
  created_at: number;
  updated_at: number;
  completed_at: number | null;
}

export interface WaitingItem {
  id: number;
  work_id: number | null;
  title: string;
  waiting_for: string;
  started_at: number;
  follow_up_at: number | null;
  status: string;
  notes: string | null;
  created_at: number;
  updated_at: number;
  resolved_at: number | null;
}

export interface CalendarEvent {
  id: number;
  work_id: number | null;
  title: string;
  start_at: number;
  end_at: number | null;
  all_day: boolean;
  location: string | null;
  notes: string | null;
  kind: string;
  created_at: number;
  updated_at: number;
}

export interface InboxItem {
  id: number;
  content: string;
  created_at: number;
  processed_at: number | null;
  converted_to_type: string | null;
  converted_to_id: number | null;
}

export interface EntitySummary {
  entity_kind: string;
  entity_id: number;
  available: boolean;
  work_id: number | null;
  expert_id: number | null;
  title: string;
}

export interface InboxContinuity {
  inbox_id: number;
  work_id: number | null;
  source: EntitySummary | null;
  pending_ids: number[];
  deferred_ids: number[];
  destinations: EntitySummary[];
  last_job: { id: number; status: string; error: string | null } | null;
}

export interface ResumePoint {
  id: number;
  work_id: number;
  current_state: string;
  next_step: string;
  remember: string;
  created_at: number;
}

export interface ContinueWork {
  work: Work;
  latest_resume: ResumePoint | null;
  last_activity_at: number;
  files: unknown[];
}

export interface TodayOverview {
  continue_works: ContinueWork[];
  today_tasks: Task[];
  today_calendar: CalendarEvent[];
  waiting_followups: WaitingItem[];
  inbox_pending: InboxItem[];
}

// Where a record stands: its project, its expert, its file, its time; what opens it.
export interface EntityLocation {
  available?: boolean;
  remote_only?: boolean;
  entity_kind?: string;
  entity_id?: number;
  expert_id?: number | null;
  workspace_id?: number | null;
  material_id?: number | null;
  relative_path?: string | null;
  work_id?: number | null;
  at?: number | null;
}

export interface CompletionReceipt {
  id: string;
  entity_kind: "task" | "waiting";
  entity_id: number;
  title: string;
  created_at: number;
  undone_at: number | null;
}

export type ItemKind = "task" | "waiting";

export interface TaskFields {
  workId: number | null;
  title: string;
  priority: string;
  dueAt: number | null;
  notes: string | null;
}

export interface WaitingFields {
  workId: number | null;
  title: string;
  waitingFor: string;
  followUpAt: number | null;
  notes: string | null;
  startedAt: number;
}

export interface ListFilter {
  status: string | null;
  workId: number | null;
}

// What a delete of a task or waiting item is checked against: the record as the page saw it.
export interface ItemDelete {
  id: number;
  confirmed: true;
  expectedUpdatedAt: number;
  expectedRecord: unknown;
}

export const get_entity_location = (kind: string, id: number) =>
  run_command("get_entity_location", { kind, id }) as Promise<EntityLocation | null>;

export const list_tasks = (filter: ListFilter) => run_command("list_tasks", { ...filter }) as Promise<Task[]>;
export const create_task = (fields: TaskFields) => run_command("create_task", { ...fields }) as Promise<Task>;
export const update_task = (id: number, fields: TaskFields) => run_command("update_task", { id, ...fields }) as Promise<Task>;
export const schedule_work_task = (id: number, start: number | null, end: number | null) =>
  run_command("schedule_work_task", { id, start, end }) as Promise<Task>;

export const list_waiting = (filter: ListFilter) => run_command("list_waiting", { ...filter }) as Promise<WaitingItem[]>;
export const create_waiting = (fields: WaitingFields) => run_command("create_waiting", { ...fields }) as Promise<WaitingItem>;
export const update_waiting = (id: number, fields: WaitingFields) =>
  run_command("update_waiting", { id, ...fields }) as Promise<WaitingItem>;

export const list_items = (kind: ItemKind, filter: ListFilter) =>
  (kind === "task" ? list_tasks(filter) : list_waiting(filter)) as Promise<(Task | WaitingItem)[]>;
export const delete_item = (kind: ItemKind, args: ItemDelete) =>
  run_command(kind === "task" ? "delete_task" : "delete_waiting", { ...args }) as Promise<null>;
export const finish_item = (kind: ItemKind, id: number) =>
  run_command(kind === "task" ? "complete_task" : "resolve_waiting", { id }) as Promise<CompletionReceipt>;
export const undo_manual_completion = (receiptId: string) =>
  run_command("undo_manual_completion", { receiptId }) as Promise<null>;
export const list_manual_completions = () => run_command("list_manual_completions") as Promise<CompletionReceipt[]>;

export const list_inbox = () => run_command("list_inbox") as Promise<InboxItem[]>;
export const list_inbox_continuity = () => run_command("list_inbox_continuity") as Promise<InboxContinuity[]>;
export const delete_inbox_item = (id: number) => run_command("delete_inbox_item", { id }) as Promise<null>;
// A background job: the secretary organizes one note.
export const organize_inbox_item = (inboxId: number) => run_command("organize_inbox_item", { inboxId });
// The same job, followed in the background: resolves once the back end admitted it.
export const start_organizing_inbox_item = (inboxId: number) => start_job("organize_inbox_item", { inboxId });

export const convert_inbox_to_task = (args: { inboxId: number; workId: number | null; title: string; priority: string; dueAt: number | null; notes: null }) =>
  run_command("convert_inbox_to_task", { ...args }) as Promise<Task>;
export const convert_inbox_to_waiting = (args: { inboxId: number; workId: number | null; title: string; waitingFor: string; followUpAt: number | null }) =>
  run_command("convert_inbox_to_waiting", { ...args }) as Promise<WaitingItem>;
export const convert_inbox_to_calendar = (args: {
  inboxId: number; workId: number | null; title: string; startAt: number; endAt: number | null; allDay: boolean; kind: string;
}) => run_command("convert_inbox_to_calendar", { ...args }) as Promise<CalendarEvent>;
export const convert_inbox_to_resume_point = (args: { inboxId: number; workId: number | null; currentState: string }) =>
  run_command("convert_inbox_to_resume_point", { ...args }) as Promise<ResumePoint>;
