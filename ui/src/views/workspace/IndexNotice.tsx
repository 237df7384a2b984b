import { useEffect, useRef, useState } from "react";
import type { DocumentStatus } from "../../api/workspace";
import { useI18n } from "../../services/i18n";

export const skipped_count = (status: DocumentStatus) =>
  Number(status.unsupported ?? 0) + Number(status.failed ?? 0) + Number(status.needs_ocr ?? 0) + Number(status.too_large ?? 0);

/**
 * The head of a directory while its scan or index runs, with how far it has come, and once
 * it ends, that it is done: the file count above would otherwise read as finished.
 * Mounted afresh for each selected directory.
 */
export function IndexNotice({ status }: { status: DocumentStatus | null }) {
  const { t } = useI18n();
  const running = status?.indexing === true;
  const seen_running = useRef(false);
  const [ended, set_ended] = useState(false);
  useEffect(() => {
    if (running) seen_running.current = true;
    else if (status && seen_running.current) set_ended(true);
  }, [running, status]);
  if (!status || (!running && !ended)) return null;
  const progress = status.index_progress;
  const text = !running
    ? t("workspace.indexDone", { ready: status.ready ?? 0, skipped: skipped_count(status) })
    : progress
      ? t("workspace.indexProgress", { done: progress.done, total: progress.total })
      : t("workspace.scanningFolder");
  return (
    <p className={`workspace__index-notice${running ? " is-running" : ""}`} role="status" data-testid="workspace-index-notice">
      {text}
    </p>
  );
}
