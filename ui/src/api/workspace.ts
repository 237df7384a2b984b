import { call_command } from "../services/call";
import { run_command } from "../services/commands";

// The workspace records as the back end writes them, and one call per workspace command.

// One entry of the recent file changes: the newest change of one path.
export interface RecentFile {
  path: string;
  event_type: string;
  display_text: string;
  timestamp: number;
}

export interface WorkspaceStatus {
  root?: string | null;
  paused?: boolean;
  baseline_count?: number;
  last_scan?: number | null;
  last_warning?: string | null;
}

export interface WorkspaceSyncStatus extends WorkspaceStatus {
  watching?: boolean;
  [field: string]: unknown;
}

export interface ProjectDirectory {
  id: number;
  name: string;
  root_path: string;
  projects?: { id: number; title: string; status: string; [field: string]: unknown }[];
  [field: string]: unknown;
}

// How far a running index has come: files written of the files found.
export interface IndexProgress {
  done: number;
  total: number;
}

// Counts of the directory's documents by reading state.
export interface DocumentStatus {
  indexing?: boolean;
  index_progress?: IndexProgress | null;
  total?: number;
  ready?: number;
  failed?: number;
  unsupported?: number;
  needs_ocr?: number;
  too_large?: number;
  [field: string]: unknown;
}

export interface WorkspaceDocument {
  id: number;
  relative_path: string;
  extract_status: string;
  error_message: string | null;
  [field: string]: unknown;
}

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size?: number;
  modified?: number | null;
  [field: string]: unknown;
}

export const recent_files = (limit: number) => call_command("recent_files", { limit }) as Promise<RecentFile[]>;
// The status of the default directory, as the Settings page shows it.
export const default_workspace_status = () => call_command("workspace_sync_status") as Promise<WorkspaceStatus | null>;
export const workspace_sync_status = (workspaceId: number) =>
  run_command("workspace_sync_status", { workspaceId }) as Promise<WorkspaceSyncStatus>;
export const workspace_document_status = (workspaceId: number) =>
  run_command("workspace_document_status", { workspaceId }) as Promise<DocumentStatus>;
// One page of the documents, in relative-path order.
export const list_workspace_documents = (workspaceId: number, offset: number, limit: number) =>
  run_command("list_workspace_documents", { workspaceId, offset, limit }) as Promise<WorkspaceDocument[]>;
// A folder whose scan or index runs now; no progress while the scan still lists it.
export interface WorkspaceIndexing {
  workspace_id: number;
  name: string;
  progress: IndexProgress | null;
}
export const list_workspace_indexing = () => call_command("list_workspace_indexing") as Promise<WorkspaceIndexing[]>;
export const get_project_directories = () => run_command("get_project_directories") as Promise<ProjectDirectory[] | null>;
export const list_dir = (path: string) => run_command("list_dir", { path }) as Promise<DirEntry[]>;
export const remove_workspace = (workspaceId: number) => run_command("remove_workspace", { workspaceId }) as Promise<unknown>;
export const workspace_rescan = (workspaceId: number) => run_command("workspace_rescan", { workspaceId }) as Promise<unknown>;
export const reindex_workspace_documents = (workspaceId: number) =>
  run_command("reindex_workspace_documents", { workspaceId }) as Promise<unknown>;
export const get_workspaces = () => run_command("get_workspaces") as Promise<Record<string, unknown>[]>;
