import { destination_for, type Destination } from "./navigation";

export const NAVIGATE_EVENT = "dashboard:navigate";
export const BACK_EVENT = "dashboard:back";
export const FOCUS_CAPTURE_EVENT = "dashboard:focus-capture";

// Every move goes through the shell's listener, so its history sees them all.
export function navigate_to(target: string | Destination, id?: unknown, work_id?: unknown): void {
  const destination = typeof target === "string" ? destination_for(target, id, work_id) : target;
  if (!destination) return;
  window.dispatchEvent(new CustomEvent(NAVIGATE_EVENT, { detail: destination }));
}

export function go_back(): void {
  window.dispatchEvent(new CustomEvent(BACK_EVENT));
}

export function focus_capture(): void {
  window.dispatchEvent(new CustomEvent(FOCUS_CAPTURE_EVENT));
}
