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
