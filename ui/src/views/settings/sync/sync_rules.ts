// What the Sync section derives from the sync commands' replies, kept apart from the view so it can be tested.

export interface SyncConfig {
  directory: string;
  enabled: boolean;
  interval_minutes: number;
  device_id: string;
  dataset_id: string;
  generation: string;
  ai_primary: boolean;
}

export interface SyncState {
  phase: string;
  last_attempt: number;
  last_success: number;
  last_error: string;
  last_uploaded: number;
  last_applied: number;
  conflicts: number;
}

export interface SyncStatus {
  config: SyncConfig;
  state: SyncState;
  running: boolean;
}

export type ProbeKind = "empty" | "unrelated" | "existing" | "incomplete";

export interface SyncProbe {
  kind: ProbeKind;
  entries: number;
  dataset_id: string;
  generation: string;
}

export interface SyncConflict {
  id: string;
  table_name: string;
  row_key: string;
  field: string;
  local_value: unknown;
  remote_value: unknown;
  created_at: number;
}

export type ConnectMode = "initialize_from_local" | "use_folder" | "replace_with_local";

export type Badge = "loading" | "running" | "connected" | "failed" | "disconnected";

export function badge_of(status: SyncStatus | null): Badge {
  if (!status) return "loading";
  if (status.running || status.state.phase === "running") return "running";
  if (status.state.phase === "connected" || status.state.phase === "idle") return "connected";
  if (status.state.phase === "failed") return "failed";
  return "disconnected";
}

// "join_existing" is never offered: the first exchange always names its source.
export function offered_modes(kind: ProbeKind | undefined): ConnectMode[] {
  if (kind === "empty" || kind === "unrelated") return ["initialize_from_local"];
  if (kind === "existing") return ["use_folder", "replace_with_local"];
  return [];
}

export function value_text(value: unknown, empty: string): string {
  if (value === null || value === undefined) return empty;
  if (typeof value === "string") return value;
  return JSON.stringify(value);
}

export function sync_time(seconds: number | undefined, lang: string, none: string): string {
  if (!seconds) return none;
  return new Date(seconds * 1000).toLocaleString(lang === "en-US" ? "en-US" : "zh-CN");
}

export interface Feedback {
  text: string;
  error: boolean;
}

// The first of failure, notice and the stored error; styled as an error whenever a failure or a stored error stands.
export function feedback_of(failure: string, notice: string, status: SyncStatus | null): Feedback | null {
  const stored = status?.state.last_error ?? "";
  const text = failure || notice || stored;
  if (!text) return null;
  return { text, error: failure !== "" || stored !== "" };
}
