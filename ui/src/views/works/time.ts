import { palette_time } from "../../shell/search_results";

// Local time as YYYY-MM-DD HH:MM; empty for no time.
export function local_minutes(seconds: unknown): string {
  return typeof seconds === "number" && seconds > 0 ? palette_time(seconds) : "";
}
