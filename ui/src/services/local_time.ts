// Local calendar arithmetic. Days are stepped by calendar date, never by 86,400
// seconds, so spans stay right on days of 23 or 25 hours.

const pad = (value: number, width = 2) => String(value).padStart(width, "0");

/** Unix seconds of a Date, fraction dropped. */
export function seconds_of(date: Date): number {
  return Math.floor(date.getTime() / 1000);
}

/** Local midnight of the day holding `date`, `days` calendar days later. */
export function local_midnight(date: Date, days = 0): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

/** The local day holding `date` as [start, end) in Unix seconds; end is the next midnight. */
export function local_day_bounds(date: Date): { start: number; end: number } {
  return { start: seconds_of(local_midnight(date)), end: seconds_of(local_midnight(date, 1)) };
}

/** Local midnight of the Monday of the week holding `date`. */
export function local_week_start(date: Date): Date {
  const from_monday = (date.getDay() + 6) % 7;
  return local_midnight(date, -from_monday);
}

/** "2025-06-08 17:05" in local time. */
export function full_time_text(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** "17:05" in local time. */
export function short_time_text(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** "2025-06-08" in local time. */
export function date_text(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The value of a local date-and-time field: "2025-06-08T17:05". */
export function field_value(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "";
  return full_time_text(seconds).replace(" ", "T");
}

/** The current local minute as a field value. */
export function now_field_value(): string {
  return field_value(seconds_of(new Date()));
}

/** A local date-and-time (or date) field as Unix seconds; null when empty or unparseable. */
export function parse_field(text: string): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2}))?)?$/.exec(text.trim());
  if (!match) return null;
  const [, y, mo, d, h = "0", mi = "0", s = "0"] = match;
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s));
  if (Number.isNaN(date.getTime()) || date.getMonth() !== Number(mo) - 1) return null;
  return seconds_of(date);
}
