import { run_command } from "../services/commands";

// The workbench conversations as the back end writes them, and one call per command.

export interface Session {
  id: number; title: string; scope_json: string; updated_at: number;
  expert_id: number | null; expert_scoped: number; expert_label: string | null;
}

export interface Turn {
  id: number; session_id: number; question: string; scope_json: string; status: string;
  answer_json: string | null; evidence_json: string | null; error: string | null; created_at: number;
  expert_scoped?: number; document?: unknown;
}

export interface QuestionArgs {
  scope: number[];
  expertId: number | null;
}

export const list_qa_sessions = () => run_command("list_qa_sessions") as Promise<Session[]>;
export const list_qa_turns = (sessionId: number) => run_command("list_qa_turns", { sessionId }) as Promise<Turn[]>;
export const create_qa_session = (args: QuestionArgs & { title: string }) =>
  run_command("create_qa_session", { title: args.title, scope: args.scope, expertId: args.expertId }) as Promise<Session>;
export const queue_qa_question = (args: QuestionArgs & { sessionId: number; question: string }) =>
  run_command("queue_qa_question", { sessionId: args.sessionId, question: args.question, scope: args.scope, expertId: args.expertId }) as Promise<Turn>;
// The answer is written into the turn by a background job.
export const ASK_JOB = "ask_workbench";
export const ask_workbench = (turnId: number, locale: string) => run_command(ASK_JOB, { turnId, locale });
export const delete_qa_session = (id: number) => run_command("delete_qa_session", { id });
