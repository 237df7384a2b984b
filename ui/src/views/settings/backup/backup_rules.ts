// What the Backup section derives from a status, kept apart from the view so it can be tested.

import type { BackupStatus } from "../../../api/backup";
import type { Feedback } from "../../../components/SectionStatus";
import { shown_text } from "../../../i18n/backend";
import { GIT_PRIVATE_FOLDER } from "../../../i18n/backend_texts";
export type { BackupConfig, BackupState, BackupStatus, ManifestEntry, RestorePreview } from "../../../api/backup";

export const CONFIRM_PHRASE = "恢复备份";

export function phrase_confirms(typed: string, composing: boolean): boolean {
  return !composing && typed.trim() === CONFIRM_PHRASE;
}

// A failure as the page shows it, in either language, that asks for a private subfolder.
export function needs_private_folder(failure: string): boolean {
  return GIT_PRIVATE_FOLDER.some((sentence) => failure.includes(sentence));
}

export function backup_time(seconds: number | undefined, lang: string, none: string): string {
  if (!seconds) return none;
  return new Date(seconds * 1000).toLocaleString(lang === "zh-CN" ? "zh-CN" : "en-US");
}

// The first of: the view's failure, its notice, the stored error (by its code where it has one)
// and warning, the pending restore.
export function feedback_line(
  failure: string,
  notice: string,
  status: BackupStatus | null,
  pending_text: string,
  lang: string,
): Feedback | null {
  if (failure) return { text: failure, error: true };
  if (notice) return { text: notice, error: false };
  if (status?.state.error) return { text: shown_text(status.state.failure ?? status.state.error, lang), error: true };
  if (status?.state.warning) return { text: status.state.warning, error: false };
  if (status?.restore_pending) return { text: pending_text, error: false };
  return null;
}
