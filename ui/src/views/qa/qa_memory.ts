// What the Q&A view keeps for the program run, across view switches: a draft per conversation,
// the session last opened and where each transcript was left.
import { Store } from "../../services/store";

export interface Draft { question: string; scope: number[]; expert_id: number | null }
export interface Position { offset: number; follow: boolean }
export interface ExpertFocus { on: boolean; id: number | null; label: string }

interface Kept {
  drafts: Readonly<Record<string, Draft>>;
  /** undefined before any session was opened this run; null after a new conversation began. */
  last?: number | null;
  positions: Readonly<Record<number, Position>>;
}

export const qa_kept = new Store<Kept>({ drafts: {}, positions: {} });

export function draft_key(session: number | null, expert: { on: boolean; id: number | null }): string {
  if (session !== null) return String(session);
  return expert.on ? `expert:${expert.id ?? "deleted"}` : "new";
}

export const draft_of = (key: string): Draft | undefined => qa_kept.get().drafts[key];

export function keep_draft(key: string, draft: Draft | null): void {
  qa_kept.update((kept) => {
    const { [key]: _gone, ...rest } = kept.drafts;
    return { ...kept, drafts: draft ? { ...rest, [key]: draft } : rest };
  });
}

export const keep_last = (session: number | null) => qa_kept.update((kept) => ({ ...kept, last: session }));

export const position_of = (session: number): Position | undefined => qa_kept.get().positions[session];

export function keep_position(session: number, position: Position): void {
  qa_kept.update((kept) => ({ ...kept, positions: { ...kept.positions, [session]: position } }));
}
