import { useState } from "react";
import { complete_item } from "../../services/completion";

/**
 * Completing a task or resolving a waiting item from the project page, through the shared
 * undoable completion; the row stays busy until its call ends, and a second press joins it.
 */
export function useCompletion(act: (step: () => Promise<unknown>, after?: () => void) => Promise<void>, reload: () => void) {
  const [running, set_running] = useState<ReadonlySet<string>>(new Set());
  const complete = async (kind: "task" | "waiting", id: number) => {
    const key = `${kind}:${id}`;
    set_running((now) => new Set(now).add(key));
    await act(() => complete_item(kind, id, "works"), reload);
    set_running((now) => {
      const next = new Set(now);
      next.delete(key);
      return next;
    });
  };
  return { complete, busy: (kind: "task" | "waiting", id: number) => running.has(`${kind}:${id}`) };
}
