import type { CodedText } from "../i18n/backend";
import { call_command } from "../services/call";

// The sync records as the back end writes them, and one call per sync command.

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
  /** `last_error` by code, when the run that failed gave one. */
  last_failure?: CodedText | null;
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

export const sync_status = () => call_command("sync_status") as Promise<SyncStatus>;
export const list_sync_conflicts = () => call_command("list_sync_conflicts") as Promise<SyncConflict[]>;
export const probe_sync_folder = (directory: string) => call_command("probe_sync_folder", { directory }) as Promise<SyncProbe>;
export const connect_sync_folder = (directory: string, mode: ConnectMode) =>
  call_command("connect_sync_folder", { directory, mode }) as Promise<unknown>;
export const save_sync_schedule = (enabled: boolean, intervalMinutes: number) =>
  call_command("save_sync_schedule", { enabled, intervalMinutes }) as Promise<SyncConfig>;
export const run_sync_now = () => call_command("run_sync_now") as Promise<unknown>;
export const make_sync_ai_primary = () => call_command("make_sync_ai_primary") as Promise<SyncConfig>;
export const resolve_sync_conflict = (id: string, choice: "local" | "remote") =>
  call_command("resolve_sync_conflict", { id, choice }) as Promise<null>;
