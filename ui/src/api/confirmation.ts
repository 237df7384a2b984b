// Records of the secretary's proposal queue and of confirmations, as the back end writes them.
import { run_command } from "../services/commands";

export interface AiProposal {
  id: number;
  analysis_run_id: number | null;
  kind: string;
  suggested_kind: string;
  operation: string;
  target_id: number | null;
  work_id: number | null;
  suggested_work_id: number | null;
  workspace_id: number | null;
  title: string;
  payload_json: string;
  reason: string;
  source_refs_json: string;
  confidence: number | null;
  user_edited: boolean;
  status: string;
  created_at: number;
  updated_at: number;
  decided_at: number | null;
  deferred_at: number | null;
  applied_kind: string | null;
  applied_id: number | null;
  [field: string]: unknown;
}

export interface ProposalApplyResult {
  proposal_id: number;
  kind: string;
  target_id: number;
  receipt_id: string;
}

export interface GroupConfirmation {
  receipt_id: string;
  results: ProposalApplyResult[];
}

export interface ProposalReceipt {
  id: string;
  proposal_ids: number[];
  created_at: number;
  undone_at: number | null;
}

export interface CurrentRecord {
  record: Record<string, unknown>;
  token: string;
}

export interface SelectedProposal {
  id: number;
  expectedUpdatedAt: number;
  correctionNote: string | null;
  currentRecordToken: string | null;
}

const WEEK = 604_800;

export async function list_review_proposals(now_seconds: number): Promise<{ recent: AiProposal[]; pending: AiProposal[] }> {
  const [recent, pending] = await Promise.all([
    run_command("list_recent_ai_proposals", { cutoffCreatedAt: now_seconds - WEEK, status: null, limit: 500 }),
    run_command("list_ai_proposals", { status: "pending", limit: 500 }),
  ]);
  return { recent: recent as AiProposal[], pending: pending as AiProposal[] };
}

export function list_pending_proposals(): Promise<AiProposal[]> {
  return run_command("list_ai_proposals", { status: "pending", limit: 500 }) as Promise<AiProposal[]>;
}

export function list_latest_proposals(): Promise<AiProposal[]> {
  return run_command("list_latest_analysis_proposals", { limit: 20 }) as Promise<AiProposal[]>;
}

export function save_classification(p: AiProposal, title: string, payload: Record<string, unknown>, kind = p.kind,
  work_id = p.work_id): Promise<AiProposal> {
  return run_command("update_ai_proposal_classification", {
    id: p.id, expectedUpdatedAt: p.updated_at, kind, workId: work_id, title, payload,
  }) as Promise<AiProposal>;
}

export function current_record(id: number): Promise<CurrentRecord | null> {
  return run_command("get_proposal_current_record", { id }) as Promise<CurrentRecord | null>;
}

export function confirm_proposal(args: {
  id: number; expectedUpdatedAt: number; editedPayload: unknown; correctionNote?: string | null; currentRecordToken?: string | null;
}): Promise<ProposalApplyResult> {
  return run_command("confirm_ai_proposal", args) as Promise<ProposalApplyResult>;
}

export function confirm_group(items: SelectedProposal[]): Promise<GroupConfirmation> {
  return run_command("confirm_ai_proposal_group", { items }) as Promise<GroupConfirmation>;
}

export function defer_proposal(p: AiProposal, correctionNote?: string | null): Promise<AiProposal> {
  const args: Record<string, unknown> = { id: p.id, expectedUpdatedAt: p.updated_at };
  if (correctionNote !== undefined) args.correctionNote = correctionNote;
  return run_command("defer_ai_proposal", args) as Promise<AiProposal>;
}

export function restore_proposal(p: AiProposal): Promise<AiProposal> {
  return run_command("restore_deferred_proposal", { id: p.id, expectedUpdatedAt: p.updated_at }) as Promise<AiProposal>;
}

export function reject_proposal(p: AiProposal, reason: string, correctionNote: string | null): Promise<unknown> {
  return run_command("reject_ai_proposal", { id: p.id, expectedUpdatedAt: p.updated_at, reason, correctionNote });
}

export function delete_proposal(p: AiProposal): Promise<unknown> {
  return run_command("delete_ai_proposal", { id: p.id, expectedUpdatedAt: p.updated_at });
}

export function resolve_proposal(p: AiProposal): Promise<AiProposal> {
  return run_command("resolve_ai_proposal", { id: p.id, expectedUpdatedAt: p.updated_at }) as Promise<AiProposal>;
}

export function list_receipts(): Promise<ProposalReceipt[]> {
  return run_command("list_confirmation_receipts") as Promise<ProposalReceipt[]>;
}

export function undo_confirmation(receiptId: string): Promise<unknown> {
  return run_command("undo_ai_confirmation", { receiptId });
}

// The counts of remembered classification habits, as the back end writes them.
export function classification_memory_stats(): Promise<unknown> {
  return run_command("get_classification_memory_stats");
}
