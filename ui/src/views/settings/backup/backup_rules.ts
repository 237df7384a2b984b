// What the Backup section derives from a status, kept apart from the view so it can be tested.

export interface BackupConfig {
  directory: string;
  enabled: boolean;
  interval_minutes: number;
  keep_count: number;
  owner: string;
}

export interface BackupState {
  last_attempt: number;
  last_success: number;
  last_file: string;
  error: string;
  warning: string;
  files: string[];
}

export interface BackupStatus {
  data_directory: string;
  cache_directory: string;
  config: BackupConfig;
  state: BackupState;
  running: boolean;
  restore_pending: boolean;
  has_rollback: boolean;
  restore_error?: string;
  restore_blocked?: boolean;
}

export interface ManifestEntry {
  name: string;
  bytes: number;
  sha256: string;
}

export interface RestorePreview {
  token: string;
  manifest: { app_version: string; created_at: number; files: ManifestEntry[] };
}

export const CONFIRM_PHRASE = "恢复备份";
export const GIT_PRIVATE_CODE = "GIT_PRIVATE_FOLDER_REQUIRED";

export function phrase_confirms(typed: string, composing: boolean): boolean {
  return !composing && typed.trim() === CONFIRM_PHRASE;
}

export function backup_time(seconds: number | undefined, lang: string, none: string): string {
  if (!seconds) return none;
  return new Date(seconds * 1000).toLocaleString(lang === "zh-CN" ? "zh-CN" : "en-US");
}

export interface Feedback {
  text: string;
  error: boolean;
}

// The first of: the view's failure, its notice, the stored error and warning, the pending restore.
export function feedback_line(
  failure: string,
  notice: string,
  status: BackupStatus | null,
  pending_text: string,
): Feedback | null {
  if (failure) return { text: failure, error: true };
  if (notice) return { text: notice, error: false };
  if (status?.state.error) return { text: status.state.error, error: true };
  if (status?.state.warning) return { text: status.state.warning, error: false };
  if (status?.restore_pending) return { text: pending_text, error: false };
  return null;
}
