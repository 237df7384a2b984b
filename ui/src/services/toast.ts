import { Store } from "./store";

export type ToastKind = "info" | "success" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  dismissible: true;
}

export const toast = new Store<Toast | null>(null);
let last_id = 0;

// One toast at a time: a new one replaces the old, whose timer then finds nothing of its own.
export function show_toast(message: string, kind: ToastKind = "info", duration_ms = 4500): number {
  const id = ++last_id;
  toast.set({ id, kind, message, dismissible: true });
  if (duration_ms > 0) setTimeout(() => dismiss_toast(id), duration_ms);
  return id;
}

export function dismiss_toast(id: number): void {
  if (toast.get()?.id === id) toast.set(null);
}
