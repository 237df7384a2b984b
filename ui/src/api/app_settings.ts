import { call_command } from "../services/call";

// One stored setting of the page (language, appearance), by key.
export const app_settings_get = (key: string) => call_command("app_settings_get", { key }) as Promise<unknown>;
export const app_settings_set = (key: string, value: string) => call_command("app_settings_set", { key, value }) as Promise<unknown>;
