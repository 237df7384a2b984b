import { translate } from "../../services/i18n";
import type { MessageKey } from "../../i18n/zh-CN";

// The last part of a path, either separator; the path itself when it ends in one.
export function file_name(path: string): string {
  const name = path.split(/[\\/]/).pop();
  return name ? name : path;
}

const CHANGE_LABELS: Record<string, MessageKey> = {
  "file.created": "today.fileCreated",
  "file.modified": "today.fileModified",
  "file.deleted": "today.fileDeleted",
  "file.renamed": "today.fileRenamed",
  "file.moved": "today.fileMoved",
};

export function change_label(event_type: string, lang: string): string {
  return translate(CHANGE_LABELS[event_type] ?? "today.fileChanged", {}, lang);
}
