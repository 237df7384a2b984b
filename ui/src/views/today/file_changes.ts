import { pick } from "../../services/i18n";

// The last part of a path, either separator; the path itself when it ends in one.
export function file_name(path: string): string {
  const name = path.split(/[\\/]/).pop();
  return name ? name : path;
}

const CHANGE_LABELS: Record<string, [string, string]> = {
  "file.created": ["新建", "Created"],
  "file.modified": ["修改", "Modified"],
  "file.deleted": ["删除", "Deleted"],
  "file.renamed": ["重命名", "Renamed"],
  "file.moved": ["移动", "Moved"],
};

export function change_label(event_type: string, lang: string): string {
  const [zh, en] = CHANGE_LABELS[event_type] ?? ["文件变化", "Changed"];
  return pick(lang, zh, en);
}
