import type { EntitySummary, InboxContinuity, InboxItem } from "../../api/matters";
import type { Job } from "../../services/jobs";
import type { Destination } from "../../services/navigation";
import { destination_for } from "../../services/navigation";

export type OrganizeState = { kind: "review"; proposal: number } | { kind: "running" } | { kind: "complete" } | { kind: "organize" };

export function organize_state(item: InboxItem, continuity: InboxContinuity | undefined): OrganizeState {
  const waiting = continuity?.pending_ids[0] ?? continuity?.deferred_ids[0];
  if (waiting !== undefined) return { kind: "review", proposal: waiting };
  if (continuity?.last_job?.status === "running") return { kind: "running" };
  if (item.processed_at !== null) return { kind: "complete" };
  return { kind: "organize" };
}

/**
 * The items the frame's job list shows a running organize job for, as "3,8": a text, so that a
 * poll that changes nothing here gives an equal value and the section stays as drawn.
 */
export function organizing_in_jobs(jobs: readonly Job[]): string {
  const ids = jobs
    .filter((job) => job.command === "organize_inbox_item" && job.status === "running" && typeof job.args.inboxId === "number")
    .map((job) => job.args.inboxId as number);
  return [...new Set(ids)].sort((a, b) => a - b).join(",");
}

/** Rows shown: everything, or the unprocessed items and the processed ones still awaiting review. */
export function inbox_rows(items: readonly InboxItem[], continuity: ReadonlyMap<number, InboxContinuity>, include_organized: boolean): InboxItem[] {
  if (include_organized) return [...items];
  return items.filter((item) => item.processed_at === null || organize_state(item, continuity.get(item.id)).kind === "review");
}

const positive = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value) && value > 0;

/** Where a record made from a note opens; null when it cannot be opened. */
export function summary_destination(summary: EntitySummary): Destination | null {
  if (!summary.available || !positive(summary.entity_id)) return null;
  const kind = summary.entity_kind;
  const work = positive(summary.work_id) ? summary.work_id : undefined;
  if (kind === "kol_note" || kind === "kol_insight") {
    if (!positive(summary.expert_id)) return null;
    return kind === "kol_note"
      ? { view: "kol", id: summary.expert_id, noteId: summary.entity_id }
      : { view: "kol", id: summary.expert_id, insightId: summary.entity_id };
  }
  if (kind === "work") return { view: "works", id: summary.entity_id };
  if (kind === "resume_point") return destination_for("resume_point", summary.entity_id, work);
  if (kind === "task" || kind === "waiting" || kind === "inbox") return destination_for(kind, summary.entity_id, work);
  if (kind === "calendar") return { view: "calendar", id: summary.entity_id };
  return null;
}
