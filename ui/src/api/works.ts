import { run_command } from "../services/commands";
import type { ResumePoint, Work } from "./matters";

// The project commands, and the records they answer with.

export interface WorkspaceLink {
  workId: number;
  workspaceId: number;
}

export interface RoundStatus {
  scope: string;
  state: string;
  pending: number;
  epoch: number;
}

export interface CognitionEntry {
  scope_key: string;
  version: number;
  markdown: string;
  path: string;
  document_count: number;
  ready_count: number;
  generated_at: number;
  unavailable_folders: number;
}

export type CognitionScope = { scope: "global" } | { scope: "workspace" | "work"; scopeId: number | null };

export const list_works = () => run_command("list_works", { status: null }) as Promise<Work[]>;
// The project page; as_detail reads it.
export const get_work_detail = (id: number) => run_command("get_work_detail", { id }) as Promise<unknown>;
export const create_work = (args: { title: string; status: string; category: string | null }) =>
  run_command("create_work", { ...args }) as Promise<Work>;
export const update_work = (args: { id: number; title: string; status: string; summary: string | null }) =>
  run_command("update_work", { ...args }) as Promise<Work>;
export const archive_work = (id: number) => run_command("archive_work", { id }) as Promise<Work>;
export const delete_work = (args: { id: number; confirmationName: string; expectedRevision: number }) =>
  run_command("delete_work", { ...args }) as Promise<null>;
export const set_project_category = (args: { workId: number; category: string | null; expectedRevision: number }) =>
  run_command("set_project_category", { ...args }) as Promise<Work>;

export const create_resume_point = (args: { workId: number; currentState: string; nextStep: string; remember: string }) =>
  run_command("create_resume_point", { ...args }) as Promise<ResumePoint>;
export const delete_resume_point = (id: number) => run_command("delete_resume_point", { id }) as Promise<null>;

export const list_work_workspaces = (workId: number) => run_command("list_work_workspaces", { workId }) as Promise<number[]>;
export const attach_work_folder = (workId: number, path: string) =>
  run_command("attach_work_folder", { workId, path }) as Promise<unknown>;
export const link_work_workspace = (args: WorkspaceLink & { isPrimary: boolean }) =>
  run_command("link_work_workspace", { ...args }) as Promise<null>;
export const unlink_work_workspace = (args: WorkspaceLink) => run_command("unlink_work_workspace", { ...args }) as Promise<null>;
export const update_work_file_ref = (args: { id: number; label: string | null; pinned: boolean }) =>
  run_command("update_work_file_ref", { ...args }) as Promise<unknown>;
export const remove_work_file_ref = (id: number) => run_command("remove_work_file_ref", { id }) as Promise<null>;

export const secretary_round_status = (workId: number | null, proposalId: number | null) =>
  run_command("secretary_round_status", { workId, proposalId }) as Promise<RoundStatus[]>;
export const complete_secretary_round = (scope: string, expectedEpoch: number) =>
  run_command("complete_secretary_round", { scope, expectedEpoch }) as Promise<unknown>;
// A background job: the secretary organizes one project, reading the given folder if any;
// with no project, it drafts a new one from the folder.
export const start_workspace_work_draft = (workspaceId: number | null, workId: number | null) =>
  run_command("start_workspace_work_draft", { workspaceId, workId });

export const get_project_cognition = (args: CognitionScope) =>
  run_command("get_project_cognition", args) as Promise<CognitionEntry | null>;
// A background job; the new entry when it ends.
export const refresh_project_cognition = (args: CognitionScope) =>
  run_command("refresh_project_cognition", args) as Promise<CognitionEntry | null>;
