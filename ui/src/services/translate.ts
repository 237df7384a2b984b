// The catalogues' texts by key, with their placeholders filled.
import { language } from "./language";
import { en_US } from "../i18n/en-US";
import { zh_CN, type MessageKey } from "../i18n/zh-CN";

export type Params = Record<string, string | number | null | undefined>;

const zh: Record<string, string> = zh_CN;
const en: Record<string, string> = en_US;

export function catalogue(lang: string): Record<string, string> {
  return lang === "en-US" ? en : zh;
}

export function has_key(key: string): key is MessageKey {
  return key in zh || key in en;
}

// "{count|file|files}": the first word when the parameter is 1, else the second.
const PLURAL = /\{(\w+)\|([^|{}]*)\|([^|{}]*)\}/g;

export function translate(key: MessageKey, params: Params = {}, lang: string = language.get()): string {
  return translate_runtime(key, params, lang);
}

/** For a key that arrives as data (a code the back end sends): an unknown one reads as itself. */
export function translate_runtime(key: string, params: Params = {}, lang: string = language.get()): string {
  const text = (catalogue(lang)[key] ?? zh[key] ?? key).replace(PLURAL, (whole, name: string, one: string, other: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? (Number(params[name]) === 1 ? one : other) : whole,
  );
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name] ?? "") : whole,
  );
}
