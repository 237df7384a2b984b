// The one way a text of the back end reaches the page: its code parts become words in both
// languages, and in English the catalogue gives the English of the Chinese sentence.
import { BACKEND_TEXTS, MISSING_RECORDS } from "./backend_texts";
import { en_US } from "./en-US";
import { FIELD_LABELS } from "./field_labels";
import { TASK_KINDS } from "./route_kinds";
import { zh_CN, type MessageKey } from "./zh-CN";

const PLACEHOLDER = /\{(\w+)\}/g;
// Parts that hold another text of the back end rather than a name, a number or a path.
const NESTED = new Set(["reason", "label", "what"]);
// Parts that hold a code, shown by its label.
const TASK_LABELS = new Map<string, MessageKey>(TASK_KINDS);
const CODED = new Set(["task"]);
const MAX_DEPTH = 4;

interface Template {
  zh: string;
  en: string;
  pattern: RegExp;
  names: string[];
  literal: number;
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function compile(zh: string, en: string): Template {
  const names: string[] = [];
  let source = "";
  let literal = 0;
  let last = 0;
  for (const match of zh.matchAll(PLACEHOLDER)) {
    const text = zh.slice(last, match.index);
    source += `${escape(text)}([\\s\\S]+?)`;
    literal += text.length;
    names.push(match[1] ?? "");
    last = (match.index ?? 0) + match[0].length;
  }
  source += escape(zh.slice(last));
  literal += zh.length - last;
  return { zh, en, names, literal, pattern: new RegExp(`^${source}$`) };
}

const fixed = new Map<string, string>();
const templates: Template[] = [];
for (const [zh, en] of BACKEND_TEXTS) {
  if (/\{\w+\}/.test(zh)) templates.push(compile(zh, en));
  else fixed.set(zh, en);
}
// The template with the most fixed text is the most particular; it is tried first.
templates.sort((a, b) => b.literal - a.literal);
const coded_templates = templates.filter((template) => template.names.some((name) => CODED.has(name)));
// In Chinese only these change a text: a code inside, or a part that may hold one.
const nesting_templates = templates.filter((template) => template.names.some((name) => NESTED.has(name)));

function code_label(code: string, lang: string): string {
  const key = TASK_LABELS.get(code);
  if (!key) return code;
  return (lang === "en-US" ? en_US : zh_CN)[key];
}

function fill(template: Template, values: string[], lang: string, depth: number): string {
  const source = lang === "en-US" ? template.en : template.zh;
  return source.replace(PLACEHOLDER, (whole, name: string) => {
    const at = template.names.indexOf(name);
    if (at < 0) return whole;
    const value = values[at] ?? "";
    if (CODED.has(name)) return code_label(value, lang);
    if (!NESTED.has(name)) return value;
    const plain = without_codes(value, lang);
    return lang === "en-US" ? english(plain, depth + 1) : chinese(plain, depth + 1);
  });
}

function match_of(text: string, list: Template[]): { template: Template; values: string[] } | null {
  for (const template of list) {
    const match = template.pattern.exec(text);
    if (match) return { template, values: match.slice(1) };
  }
  return null;
}

const HAN = /[\u3400-\u9fff]/;

// A text can fit several templates (a cause that ends in "。" fits one with the "。" and one
// without): the first whose parts all read in English wins, else the first that fits.
function english_whole(text: string, depth: number): string | null {
  const known = fixed.get(text);
  if (known !== undefined) return known;
  let first: string | null = null;
  for (const template of templates) {
    const match = template.pattern.exec(text);
    if (!match) continue;
    const shown = fill(template, match.slice(1), "en-US", depth);
    if (!HAN.test(shown)) return shown;
    first ??= shown;
  }
  return first;
}

// Several texts joined by lines or by "；" are told part by part.
function english(text: string, depth = 0): string {
  if (depth > MAX_DEPTH || text === "") return text;
  const whole = english_whole(text, depth);
  if (whole !== null) return whole;
  for (const [separator, joiner] of [["\n", "\n"], ["；", "; "]] as const) {
    if (!text.includes(separator)) continue;
    const parts = text.split(separator);
    if (parts.every((part) => part.trim() === "" || english_whole(part, depth) !== null)) {
      return parts.map((part) => english(part, depth + 1)).join(joiner);
    }
  }
  return text;
}

function chinese(text: string, depth = 0): string {
  if (depth > MAX_DEPTH) return text;
  const found = match_of(text, coded_templates) ?? match_of(text, nesting_templates);
  return found ? fill(found.template, found.values, "zh-CN", depth) : text;
}

const REQUEST_FAULT: Record<string, string> = {
  "zh-CN": "操作未能完成：请求的内容不符合要求",
  "en-US": "The action could not be completed: the request was not understood",
};

// The layers' prefixes and the Git folder code go wherever a message starts (a job's failure holds
// its cause's text as it was thrown); a missing record and the command layer's own faults become sentences.
function without_codes(text: string, lang: string): string {
  const plain = text.replace(/(^|[:：] ?)(?:migration error: |配置错误: |GIT_PRIVATE_FOLDER_REQUIRED：)+/g, "$1");
  const missing = /^not found: ([\s\S]+)$/.exec(plain);
  if (missing) {
    const record = MISSING_RECORDS[missing[1] ?? ""];
    if (!record) return missing[1] ?? plain;
    return lang === "en-US" ? `The ${record[1]} no longer exists` : `${record[0]}已不存在`;
  }
  if (/^invalid args `/.test(plain) || /^Command .* not found$/.test(plain)) return REQUEST_FAULT[lang] ?? plain;
  return plain;
}

/** The English of a text that is exactly one of the catalogue's, else null; nothing else changes. */
export function catalogue_english(text: string): string | null {
  return english_whole(text, 0);
}

/** A text the back end sent (an error, a note, a state), as the page shows it in `lang`. */
export function backend_text(text: string, lang: string): string {
  const plain = without_codes(text.trim(), lang);
  if (lang !== "en-US") return chinese(plain);
  const shown = english(plain);
  return shown.charAt(0).toUpperCase() + shown.slice(1);
}

/** A failure, notice or state the back end names by code, with the values it names and its own text. */
export interface CodedText {
  code: string;
  params?: Record<string, unknown>;
  text: string;
}

export function is_coded_text(value: unknown): value is CodedText {
  if (value === null || typeof value !== "object") return false;
  const record = value as Record<string, unknown>;
  return typeof record.code === "string" && typeof record.text === "string";
}

// A value as the text names it: a field by its label, a cause by its own catalogue text, a
// detail (another text of the back end, still free) as the page shows such texts.
function param_text(name: string, value: unknown, lang: string): string {
  const text = typeof value === "string" || typeof value === "number" ? String(value) : "";
  const words: Record<string, string> = lang === "en-US" ? en_US : zh_CN;
  if (name === "field") {
    const key = FIELD_LABELS[text];
    return key ? (words[key] ?? text) : text;
  }
  if (name === "cause") return words[`error.${text}`] ?? text;
  if (CODED.has(name)) return code_label(text, lang);
  if (name !== "detail") return text;
  const plain = without_codes(text, lang);
  return lang === "en-US" ? english(plain) : chinese(plain);
}

/** A coded text as the page shows it in `lang`: its catalogue text with its values, else its own text. */
export function render_failure(coded: CodedText, lang: string): string {
  const catalogue: Record<string, string> = lang === "en-US" ? en_US : zh_CN;
  const source = catalogue[`error.${coded.code}`];
  if (source === undefined) return backend_text(coded.text, lang);
  const params = coded.params ?? {};
  const shown = source.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? param_text(name, params[name], lang) : whole,
  );
  return shown.charAt(0).toUpperCase() + shown.slice(1);
}

/** A stored text that may come coded ({code, params, text}) or as the back end's plain text. */
export function shown_text(value: unknown, lang: string): string {
  if (is_coded_text(value)) return render_failure(value, lang);
  return typeof value === "string" ? backend_text(value, lang) : "";
}
