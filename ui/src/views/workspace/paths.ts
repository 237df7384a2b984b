import type { MessageKey } from "../../i18n/zh-CN";
import { translate } from "../../services/i18n";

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

const STATUS_LABELS: Record<string, MessageKey> = {
  ready: "workspace.docReady",
  pending: "workspace.docPending",
  unsupported: "workspace.docUnsupported",
  needs_ocr: "workspace.docNeedsOcr",
  too_large: "workspace.docTooLarge",
  failed_parse: "workspace.docFailedParse",
  failed_encoding: "workspace.docFailedEncoding",
  empty: "workspace.docEmpty",
  failed: "workspace.docFailedParse",
};

export function document_status_label(status: unknown, lang: string): string {
  return translate(STATUS_LABELS[String(status)] ?? "workspace.docStatusUnknown", {}, lang);
}

// The form two paths are compared in: display form, forward slashes, no trailing slash, lower case.
export function comparison_form(path: string): string {
  return display_path(path).replace(/\\/g, "/").replace(/\/$/, "").toLowerCase();
}

interface Rooted { id: number; root_path: string }

// The directory a destination names: by id, else the deepest root holding the file path.
export function focus_directory<T extends Rooted>(directories: T[], focus: { workspaceId?: number; filePath?: string }): T | null {
  if (focus.workspaceId !== undefined) return directories.find((d) => d.id === focus.workspaceId) ?? null;
  if (!focus.filePath) return null;
  const file = comparison_form(focus.filePath);
  let best: T | null = null;
  for (const directory of directories) {
    const root = comparison_form(directory.root_path);
    if (file.startsWith(root + "/") && (!best || root.length > comparison_form(best.root_path).length)) best = directory;
  }
  return best;
}

export interface FocusedFile { path: string; trail: { name: string; path: string }[] }

// The focused file under the root and the folders down to it; null when a part could
// climb out of the root or name a drive or stream.
export function focused_file(root: string, root_name: string, focus: { relativePath?: string; filePath?: string }): FocusedFile | null | undefined {
  let rest = focus.relativePath;
  if (rest === undefined && focus.filePath) {
    const shown = display_path(focus.filePath);
    rest = shown.slice(display_path(root).replace(/[\\/]$/, "").length);
  }
  const parts = (rest ?? "").split(/[\\/]/).filter((part) => part !== "");
  if (parts.some((part) => part === ".." || part === "." || part.includes(":"))) return null;
  if (parts.length === 0) return undefined;
  const base = root.replace(/[\\/]$/, "");
  // The root's own separator: a Windows root joins with "\", any other with "/".
  const separator = base.includes("\\") && !base.includes("/") ? "\\" : "/";
  const trail = [{ name: root_name, path: root }];
  for (let i = 1; i < parts.length; i += 1) trail.push({ name: parts[i - 1]!, path: base + separator + parts.slice(0, i).join(separator) });
  return { path: base + separator + parts.join(separator), trail };
}

/**
 * What the view adds once a work draft has run: where to check the draft when the run
 * reached the model. A run that called no model, or one not found, gets nothing here;
 * the job's own notice says what happened.
 */
export function draft_ended_notice(run: { status: string } | undefined): "workspace.draftReady" | null {
  return run?.status === "completed" ? "workspace.draftReady" : null;
}
