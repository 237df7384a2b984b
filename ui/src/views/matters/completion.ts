import { run_command } from "../../services/commands";
import { bump, type Area } from "../../services/refresh";
import { Store } from "../../services/store";

// A manual completion receipt, as complete_task / resolve_waiting answer it.
export interface CompletionReceipt {
  id: string;
  entity_kind: "task" | "waiting";
  entity_id: number;
  title: string;
  created_at: number;
  undone_at: number | null;
}

const HISTORY_LIMIT = 100;
const TOUCHED: Area[] = ["tasks", "waiting", "works", "calendar", "proposals", "analysis", "brief"];

// Shared by every view that completes items; kept until the page reloads.
export const latest_completion = new Store<CompletionReceipt | null>(null);
export const completion_history = new Store<CompletionReceipt[]>([]);

const completing = new Map<string, Promise<CompletionReceipt>>();
const undoing = new Map<string, Promise<void>>();

function remember(receipt: CompletionReceipt): void {
  latest_completion.set(receipt);
  completion_history.update((list) => [receipt, ...list.filter((r) => r.id !== receipt.id)].slice(0, HISTORY_LIMIT));
}

/** Completes a task or resolves a waiting item; a second request while one runs shares it. */
export function complete_item(kind: "task" | "waiting", id: number): Promise<CompletionReceipt> {
  const key = `${kind}:${id}`;
  const running = completing.get(key);
  if (running) return running;
  const call = (async () => {
    try {
      const receipt = (await run_command(kind === "task" ? "complete_task" : "resolve_waiting", { id })) as CompletionReceipt;
      bump(...TOUCHED);
      remember(receipt);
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
      await run_command("undo_manual_completion", { receiptId: receipt.id });
      bump(...TOUCHED);
      const undone = { ...receipt, undone_at: Math.floor(Date.now() / 1000) };
      if (latest_completion.get()?.id === receipt.id) latest_completion.set(undone);
      completion_history.update((list) => list.map((r) => (r.id === receipt.id ? undone : r)));
    } finally {
      undoing.delete(receipt.id);
    }
  })();
  undoing.set(receipt.id, call);
  return call;
}

/** Replaces the history with the back end's list. */
export async function load_completion_history(): Promise<void> {
  const list = (await run_command("list_manual_completions")) as CompletionReceipt[];
  completion_history.set(Array.isArray(list) ? list.slice(0, HISTORY_LIMIT) : []);
}
