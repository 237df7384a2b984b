import { backend_text } from "../i18n/backend";
import type { MessageKey } from "../i18n/zh-CN";
import { app_settings_get, app_settings_set } from "../api/app_settings";
import { language, type Language } from "./language";
import { useStore } from "./store";
import { catalogue, has_key, translate, translate_runtime, type Params } from "./translate";

export { language, type Language };
export { catalogue, has_key, translate, translate_runtime, type Params };

// The catalogue's label for `prefix.value`, or the value itself when there is none.
export function label_of(prefix: string, value: unknown, lang: string = language.get()): string {
  if (value === null || value === undefined || value === "") return "—";
  const key = `${prefix}.${String(value)}`;
  return has_key(key) ? translate(key, {}, lang) : String(value);
}

export function status_label(value: unknown): string {
  return label_of("status", value);
}

export function kind_label(value: unknown): string {
  return label_of("kind", value);
}

function apply_language(lang: Language): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = lang;
  document.title = lang === "en-US" ? "Qalo Workbench" : "Qalo 工作台";
}

function parse_language(value: unknown): Language {
  return value === "en-US" || value === "zh-CN" ? value : "zh-CN";
}

let loading: Promise<Language> | null = null;

// Once per page load; later calls get the language already in force.
export function load_language(): Promise<Language> {
  loading ??= app_settings_get("locale")
    .then(parse_language, () => "zh-CN" as Language)
    .then((lang) => {
      language.set(lang);
      apply_language(lang);
      return lang;
    });
  return loading;
}

export function set_language(lang: Language): void {
  language.set(lang);
  apply_language(lang);
  app_settings_set("locale", lang).catch(() => {});
}

export function toggle_language(): void {
  set_language(language.get() === "zh-CN" ? "en-US" : "zh-CN");
}

export interface I18n {
  lang: Language;
  t: (key: MessageKey, params?: Params) => string;
  /** A text the back end sent, in the page's language. */
  backend: (text: string) => string;
}

export function useI18n(): I18n {
  const lang = useStore(language);
  return {
    lang,
    t: (key, params) => translate(key, params, lang),
    backend: (text) => backend_text(text, lang),
  };
}

apply_language(language.get());
