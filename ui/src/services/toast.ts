import { Store } from "./store";

export type ToastKind = "info" | "success" | "error";

// A text, or how to word it: a toast of the catalogue's is worded when it is drawn, so that it
// follows a change of language while it shows.
export type ToastMessage = string | (() => string);

export function toast_text(message: ToastMessage): string {
  return typeof message === "function" ? message() : message;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  message: ToastMessage;
  dismissible: true;
}

export const toast = new Store<Toast | null>(null);
let last_id = 0;

// One toast at a time: a new one replaces the old, whose timer then finds nothing of its own.
export function show_toast(message: ToastMessage, kind: ToastKind = "info", duration_ms = 4500): number {
  const id = ++last_id;
  toast.set({ id, kind, message, dismissible: true });
  if (duration_ms > 0) setTimeout(() => dismiss_toast(id), duration_ms);
  return id;
}

export function dismiss_toast(id: number): void {
  if (toast.get()?.id === id) toast.set(null);
}
