import { list_workspace_indexing, type IndexProgress } from "../api/workspace";
import { translate } from "./i18n";
import { bump } from "./refresh";
import { Store } from "./store";
import { show_toast } from "./toast";

// The folders whose scan or index runs, for the task centre; the ones seen ending stay a while as done.
export interface IndexingLine {
  workspace_id: number;
  name: string;
  progress: IndexProgress | null;
  running: boolean;
}

export const indexing = new Store<IndexingLine[]>([]);
const KEPT_DONE = 3;
const NOTICE_MS = 6500;

/** Reads the running indexes; one that was running and is gone is announced as done. */
export async function poll_indexing(): Promise<void> {
  const reply = await list_workspace_indexing();
  const running: IndexingLine[] = (Array.isArray(reply) ? reply : []).map((r) => ({
    workspace_id: Number(r.workspace_id), name: String(r.name ?? ""), progress: r.progress ?? null, running: true,
  }));
  const now = new Set(running.map((line) => line.workspace_id));
  const before = indexing.get();
  const ended = before.filter((line) => line.running && !now.has(line.workspace_id)).map((line) => ({ ...line, running: false }));
  const done = [...ended, ...before.filter((line) => !line.running && !now.has(line.workspace_id))].slice(0, KEPT_DONE);
  const next = [...running, ...done];
  if (JSON.stringify(next) !== JSON.stringify(before)) indexing.set(next);
  for (const line of ended) show_toast(() => translate("job.workspaceIndexDone", { name: line.name }), "success", NOTICE_MS);
  if (ended.length > 0) bump("workspace");
}
