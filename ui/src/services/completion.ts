import { finish_item, list_manual_completions, undo_manual_completion, type CompletionReceipt } from "../api/matters";
import { bump, type Area } from "./refresh";
import { Store } from "./store";

// A manual completion receipt, as complete_task / resolve_waiting answer it.
export type { CompletionReceipt };

const HISTORY_LIMIT = 100;
const TOUCHED: Area[] = ["tasks", "waiting", "works", "calendar", "proposals", "analysis", "brief"];

// The list or page a completion was made from: only there does its line show.
export type CompletionPlace = "plan" | "waiting" | "done" | "works" | "today";

// The latest completion, with where and when (ms) it was made or undone.
export interface LatestCompletion {
  receipt: CompletionReceipt;
  place: CompletionPlace;
  at: number;
}

export const latest_completion = new Store<LatestCompletion | null>(null);
export const completion_history = new Store<CompletionReceipt[]>([]);

const completing = new Map<string, Promise<CompletionReceipt>>();
const undoing = new Map<string, Promise<void>>();

function remember(receipt: CompletionReceipt, place: CompletionPlace): void {
  latest_completion.set({ receipt, place, at: Date.now() });
  completion_history.update((list) => [receipt, ...list.filter((r) => r.id !== receipt.id)].slice(0, HISTORY_LIMIT));
}

/** Completes a task or resolves a waiting item; a second request while one runs shares it. */
export function complete_item(kind: "task" | "waiting", id: number, place: CompletionPlace): Promise<CompletionReceipt> {
  const key = `${kind}:${id}`;
  const running = completing.get(key);
  if (running) return running;
  const call = (async () => {
    try {
      const receipt = await finish_item(kind, id);
      bump(...TOUCHED);
      remember(receipt, place);
      return receipt;
    } finally {
      completing.delete(key);
    }
  })();
  completing.set(key, call);
  return call;
}

/** Undoes a receipt; concurrent requests for one receipt share one call. */
export function undo_completion(receipt: CompletionReceipt): Promise<void> {
  const running = undoing.get(receipt.id);
  if (running) return running;
  const call = (async () => {
    try {
      await undo_manual_completion(receipt.id);
      bump(...TOUCHED);
      const undone = { ...receipt, undone_at: Math.floor(Date.now() / 1000) };
      const latest = latest_completion.get();
      if (latest?.receipt.id === receipt.id) latest_completion.set({ ...latest, receipt: undone, at: Date.now() });
      completion_history.update((list) => list.map((r) => (r.id === receipt.id ? undone : r)));
    } finally {
      undoing.delete(receipt.id);
    }
  })();
  undoing.set(receipt.id, call);
  return call;
}

/** Leaving a place ends its line. */
export function forget_completion(place: CompletionPlace): void {
  if (latest_completion.get()?.place === place) latest_completion.set(null);
}

/** Replaces the history with the back end's list. */
export async function load_completion_history(): Promise<void> {
  const list = await list_manual_completions();
  completion_history.set(Array.isArray(list) ? list.slice(0, HISTORY_LIMIT) : []);
}
