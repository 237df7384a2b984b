import { call_command } from "../services/call";

// One stored setting (language, appearance, the Settings switches) by key: its text, or null when never set.
export const app_settings_get = (key: string) => call_command("app_settings_get", { key }) as Promise<string | null>;
export const app_settings_set = (key: string, value: string) => call_command("app_settings_set", { key, value }) as Promise<unknown>;
