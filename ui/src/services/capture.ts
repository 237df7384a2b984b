import { run_command } from "./commands";
import { bump } from "./refresh";

export interface CaptureContext {
  workId?: number | null;
  entityKind?: string | null;
  entityId?: number | null;
}

// Unsent texts of the capture boxes, for the life of the page.
export const drafts = new Map<string, string>();

export function context_key(context: CaptureContext): string {
  const part = (value: unknown, missing: string) =>
    value === null || value === undefined || value === "" ? missing : String(value);
  return [part(context.workId, "independent"), part(context.entityKind, "note"), part(context.entityId, "new")].join(":");
}

export function store_draft(key: string, text: string): void {
  if (text === "") drafts.delete(key);
  else drafts.set(key, text);
}

// Drops the draft only while it still holds what was sent, so newer typing survives.
export function settle_draft(key: string, sent: string): void {
  if (drafts.get(key) === sent) drafts.delete(key);
}

export interface InboxItem {
  id: number;
  [field: string]: unknown;
}

export async function capture_note(text: string, context: CaptureContext): Promise<InboxItem> {
  const item = (await run_command("capture_work_note", {
    content: text,
    workId: context.workId ?? null,
    entityKind: context.entityKind ?? null,
    entityId: context.entityId ?? null,
  })) as InboxItem;
  bump("inbox", "brief");
  return item;
}
