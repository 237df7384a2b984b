// A failure the back end tells by code: `error.<code>` of the catalogue words it in the page's
// language; a code the catalogue does not know, or a failure without one, shows its text.
import { backend_text } from "../i18n/backend";
import { has_key, translate } from "./translate";

export interface Failure {
  code: string;
  params: Record<string, string>;
  text: string;
}

export function as_failure(value: unknown): Failure | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  if (typeof record.code !== "string" || record.code === "" || typeof record.text !== "string") return null;
  const params: Record<string, string> = {};
  if (record.params && typeof record.params === "object") {
    for (const [name, param] of Object.entries(record.params as Record<string, unknown>)) {
      if (typeof param === "string" || typeof param === "number") params[name] = String(param);
    }
  }
  return { code: record.code, params, text: record.text };
}

// Values that hold another text of the back end rather than a name, a number or a path.
const NESTED = new Set(["detail"]);

export function failure_text(failure: Failure | string, lang: string): string {
  if (typeof failure === "string") return backend_text(failure, lang);
  const key = `error.${failure.code}`;
  if (!has_key(key)) return backend_text(failure.text, lang);
  const params = Object.fromEntries(
    Object.entries(failure.params).map(([name, value]) => [name, NESTED.has(name) ? backend_text(value, lang) : value]),
  );
  return translate(key, params, lang);
}
