import type { CodedText } from "../i18n/backend";
import { call_command } from "../services/call";

// The backup records as the back end writes them, and one call per backup command.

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
  /** `error` by code, when the run that failed gave one. */
  failure?: CodedText | null;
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

export interface BackupSettings {
  directory: string;
  enabled: boolean;
  intervalMinutes: number;
  keepCount: number;
}

export const backup_status = () => call_command("backup_status") as Promise<BackupStatus>;
export const save_backup_settings = (settings: BackupSettings) =>
  call_command("save_backup_settings", { ...settings }) as Promise<unknown>;
export const create_backup = () => call_command("create_backup") as Promise<unknown>;
export const preview_backup_restore = (path: string) =>
  call_command("preview_backup_restore", { path }) as Promise<RestorePreview>;
export const discard_backup_preview = (token: string) => call_command("discard_backup_preview", { token }) as Promise<unknown>;
export const confirm_backup_restore = (token: string, confirmationName: string) =>
  call_command("confirm_backup_restore", { token, confirmationName }) as Promise<unknown>;
export const restart_after_restore = () => call_command("restart_after_restore") as Promise<unknown>;
export const cancel_pending_restore = () => call_command("cancel_pending_restore") as Promise<unknown>;
// A subfolder of the chosen cloud folder kept out of Git; its path.
export const prepare_private_cloud_folder = (directory: string) =>
  call_command("prepare_private_cloud_folder", { directory }) as Promise<string>;
