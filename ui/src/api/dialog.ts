import { call_command } from "../services/call";
import { run_command } from "../services/commands";

// The system's open dialog: the chosen path, the chosen paths when several may be picked, or null.
export interface DialogOptions {
  directory: boolean;
  multiple: boolean;
}
export type DialogChoice = string | string[] | null;

export const open_dialog = (options: DialogOptions) =>
  call_command("plugin:dialog|open", { options }) as Promise<DialogChoice>;
// The same dialog, its failure as an Error like the other view commands.
export const open_dialog_run = (options: DialogOptions) =>
  run_command("plugin:dialog|open", { options }) as Promise<DialogChoice>;
