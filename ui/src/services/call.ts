import { current_backend } from "./backend";
import { as_failure, failure_text } from "./failure";
import { language } from "./language";

export type Args = Record<string, unknown>;

// The plain call: resolves with the result, rejects with the back end's failure as the page
// shows it, a text in the page's language.
export function call_command(cmd: string, args: Args = {}): Promise<unknown> {
  return current_backend().invoke(cmd, args).catch((failure: unknown) => {
    const coded = as_failure(failure);
    if (coded) throw failure_text(coded, language.get());
    throw typeof failure === "string" ? failure_text(failure, language.get()) : failure;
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
