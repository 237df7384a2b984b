import { call_command } from "../services/call";

// The stored settings and the system switches of the Settings page, one call per command.

export { app_settings_get } from "./app_settings";
// Each switch answers with the value it stored.
export const set_notifications_enabled = (enabled: boolean) =>
  call_command("set_notifications_enabled", { enabled }) as Promise<boolean | string>;
export const set_reminder_lead_minutes = (minutes: number) =>
  call_command("set_reminder_lead_minutes", { minutes }) as Promise<number | string>;
export const autostart_status = () => call_command("autostart_status") as Promise<boolean>;
export const set_autostart = (enabled: boolean) => call_command("set_autostart", { enabled }) as Promise<boolean>;
