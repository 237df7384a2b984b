import { backend_text } from "../i18n/backend";
import { current_backend } from "./backend";
import { language } from "./language";

export type Args = Record<string, unknown>;

// The plain call: resolves with the result, rejects with the back end's text as the page shows it.
export function call_command(cmd: string, args: Args = {}): Promise<unknown> {
  return current_backend().invoke(cmd, args).catch((failure: unknown) => {
    throw typeof failure === "string" ? backend_text(failure, language.get()) : failure;
  });
}

const UNKNOWN = "Unknown error";

export function error_text(failure: unknown): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string") return failure.trim() ? failure : UNKNOWN;
  if (failure !== null && typeof failure === "object") {
    const record = failure as Record<string, unknown>;
    for (const field of ["message", "error", "reason"]) {
      const value = record[field];
      if (typeof value === "string" && value !== "") return value;
    }
    try {
      return JSON.stringify(failure) ?? UNKNOWN;
    } catch {
      return UNKNOWN;
    }
  }
  const text = String(failure ?? "");
  return text === "" || failure === null || failure === undefined ? UNKNOWN : text;
}
