import { call_command } from "../services/call";
import { run_command } from "../services/commands";

// What the desktop around the page does: files, folders, the picker, the global shortcut.

export const open_file = (path: string) => run_command("open_file", { path }) as Promise<null>;
export const reveal_in_explorer = (path: string) => run_command("reveal_in_explorer", { path }) as Promise<null>;
// The chosen folder's path; nothing when the picker was closed or no portal answers.
export const pick_folder = (title: string) =>
  run_command("plugin:dialog|open", { options: { directory: true, multiple: false, title } }) as Promise<unknown>;
export const register_shortcut = (shortcut: string) => call_command("plugin:global-shortcut|register", { shortcut });
export const unregister_shortcut = (shortcut: string) => call_command("plugin:global-shortcut|unregister", { shortcut });
