import { app_settings_get, app_settings_set } from "../api/app_settings";
import { Store } from "./store";

export const FONT_SCALES = ["compact", "standard", "large", "xlarge"] as const;
export const THEMES = ["mist", "sage", "ivory", "contrast"] as const;
export type FontScale = (typeof FONT_SCALES)[number];
export type Theme = (typeof THEMES)[number];

export const font_scale = new Store<FontScale>("standard");
export const theme = new Store<Theme>("mist");

function apply_font_scale(value: FontScale): void {
  font_scale.set(value);
  if (typeof document !== "undefined") document.documentElement.dataset.fontSize = value;
}

function apply_theme(value: Theme): void {
  theme.set(value);
  if (typeof document !== "undefined") document.documentElement.dataset.theme = value;
}

function one_of<T extends string>(choices: readonly T[], value: unknown, fallback: T): T {
  return choices.includes(value as T) ? (value as T) : fallback;
}

export async function load_appearance(): Promise<void> {
  apply_font_scale("standard");
  apply_theme("mist");
  try {
    const [scale, colours] = await Promise.all([
      app_settings_get("appearance_font_scale"),
      app_settings_get("appearance_theme"),
    ]);
    apply_font_scale(one_of(FONT_SCALES, scale, "standard"));
    apply_theme(one_of(THEMES, colours, "mist"));
  } catch {
    // The defaults stay.
  }
}

export function set_font_scale(value: FontScale): void {
  apply_font_scale(value);
  app_settings_set("appearance_font_scale", value).catch(() => {});
}

export function set_theme(value: Theme): void {
  apply_theme(value);
  app_settings_set("appearance_theme", value).catch(() => {});
}
