import { full_time_text } from "../../services/local_time";

// Local time as YYYY-MM-DD HH:MM; empty for no time.
export function local_minutes(seconds: unknown): string {
  return typeof seconds === "number" && seconds > 0 && Number.isFinite(seconds) ? full_time_text(seconds) : "";
}
