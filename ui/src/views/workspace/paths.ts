import { pick } from "../../services/i18n";

// A leading "\\?\UNC\" becomes "\\" and a leading "\\?\" goes.
export function display_path(path: string): string {
  if (path.startsWith("\\\\?\\UNC\\")) return "\\\\" + path.slice(8);
  if (path.startsWith("\\\\?\\")) return path.slice(4);
  return path;
}

export function size_text(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const STATUS_LABELS: Record<string, [string, string]> = {
  ready: ["可用于分析", "Available for analysis"],
  pending: ["等待读取", "Waiting to be read"],
  unsupported: ["暂不支持此格式", "Format not supported"],
  needs_ocr: ["需要文字识别", "Text recognition needed"],
  too_large: ["文件超出读取上限", "File exceeds the reading limit"],
  failed_parse: ["内容读取失败", "Could not read the contents"],
  failed_encoding: ["文字编码无法识别", "Text encoding not recognized"],
  failed: ["内容读取失败", "Could not read the contents"],
};

export function document_status_label(status: unknown, lang: string): string {
  const [zh, en] = STATUS_LABELS[String(status)] ?? ["读取状态待确认", "Reading status needs checking"];
  return pick(lang, zh, en);
}
