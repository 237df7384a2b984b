// What the Sync section derives from the sync commands' replies, kept apart from the view so it can be tested.

import type { SyncStatus, ProbeKind, ConnectMode } from "../../../api/sync";
import type { Feedback } from "../../../components/SectionStatus";
import { shown_text } from "../../../i18n/backend";
export type { SyncConfig, SyncState, SyncStatus, ProbeKind, SyncProbe, SyncConflict, ConnectMode } from "../../../api/sync";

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

// The first of failure, notice and the stored error (by its code where it has one); styled as an
// error whenever a failure or a stored error stands.
export function feedback_of(failure: string, notice: string, status: SyncStatus | null, lang: string): Feedback | null {
  const error = status?.state.last_error ?? "";
  const stored = error && shown_text(status?.state.last_failure ?? error, lang);
  const text = failure || notice || stored;
  if (!text) return null;
  return { text, error: failure !== "" || stored !== "" };
}
