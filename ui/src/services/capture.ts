import { capture_work_note } from "../api/capture";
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

// The top bar's capture: on a project the note is captured on that work, which the
// back end's check needs as both the work and the record.
export function quick_capture_context(project_id: number | undefined): CaptureContext {
  return project_id ? { workId: project_id, entityKind: "work", entityId: project_id } : {};
}

export function store_draft(key: string, text: string): void {
  if (text === "") drafts.delete(key);
  else drafts.set(key, text);
}

// What stays in a box once `sent` is saved: the typing that followed it, or all of the text if
// it was edited elsewhere meanwhile.
export function after_sending(text: string, sent: string): string {
  return text.startsWith(sent) ? text.slice(sent.length).trimStart() : text;
}

export function settle_draft(key: string, sent: string): void {
  const draft = drafts.get(key);
  if (draft !== undefined) store_draft(key, after_sending(draft, sent));
}

export interface InboxItem {
  id: number;
  [field: string]: unknown;
}

export async function capture_note(text: string, context: CaptureContext): Promise<InboxItem> {
  const item: InboxItem = await capture_work_note({
    content: text,
    workId: context.workId ?? null,
    entityKind: context.entityKind ?? null,
    entityId: context.entityId ?? null,
  });
  bump("inbox", "brief");
  return item;
}
