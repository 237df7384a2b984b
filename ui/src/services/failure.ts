// A failure the back end tells by code: `error.<code>` of the catalogue words it in the page's
// language; a code the catalogue does not know, or a failure without one, shows its text.
import { backend_text, is_coded_text, render_failure } from "../i18n/backend";

export interface Failure {
  code: string;
  params: Record<string, string>;
  text: string;
}

export function as_failure(value: unknown): Failure | null {
  if (!is_coded_text(value) || value.code === "") return null;
  const params: Record<string, string> = {};
  if (value.params && typeof value.params === "object") {
    for (const [name, param] of Object.entries(value.params)) {
      if (typeof param === "string" || typeof param === "number") params[name] = String(param);
    }
  }
  return { code: value.code, params, text: value.text };
}

export function failure_text(failure: Failure | string, lang: string): string {
  return typeof failure === "string" ? backend_text(failure, lang) : render_failure(failure, lang);
}
