// The brief card's reading of a brief: its text as plain lines, the highlights, the
// note shown under it, and the period of each range in local days.
import type { BriefFact, BriefResult, DailyBrief } from "../../api/today";
import { markdown_to_text } from "../../services/markdown_text";
import { local_midnight, seconds_of } from "../../services/local_time";

export type BriefRange = "yesterday" | "7d" | "custom";

export type { BriefFact, BriefResult, DailyBrief };

const LEADING_MARK = /^[•·▪‣]\s*/;
const REFERENCE = /source_type|entity_id|workspace_id|source_id|\[source_/;
const BRACKETED = /\([^()]*\)|（[^（）]*）|\[[^[\]]*\]/g;
const EMPTY_SECTION = /^(今日日程|等待与阻塞|当前无|today.s calendar|waiting and blockers)[:：]?\s*(无|none|no )/i;
// Only a failed model call carries the vendor's own error text; every other note says what happened.
const UNAVAILABLE = /^\s*(AI 不可用|AI unavailable)/i;

const without_references = (line: string) => line.replace(BRACKETED, (part) => (REFERENCE.test(part) ? "" : part));

/** The brief as plain text lines: bullets, Markdown and internal references removed.
 * References go before the Markdown too, whose emphasis would eat their underscores. */
export function brief_lines(content: string): string[] {
  const marked = content.split("\n").map((raw) => {
    const line = without_references(raw.trim().replace(LEADING_MARK, ""));
    return /^[^*`]+\*\*$/.test(line) ? line.slice(0, -2) : line;
  });
  return markdown_to_text(marked.join("\n"))
    .split("\n")
    .map((line) => line.trim().replace(/^•\s*/, ""))
    .map((line) => without_references(line).trim())
    .filter((line) => line !== "");
}

/** The first three lines that do not only say a section is empty. */
export function brief_highlights(lines: string[]): string[] {
  return lines.filter((line) => !EMPTY_SECTION.test(line)).slice(0, 3);
}

/** A note on a failed model call reads as the short notice; any other note as it is. */
export function brief_warning(warning: string | null | undefined, short_notice: string): string | null {
  if (!warning) return null;
  return UNAVAILABLE.test(warning) ? short_notice : warning;
}

function day_of(text: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return date.getDate() === Number(match[3]) ? date : null;
}

export interface BriefWindows {
  periodStart: number;
  periodEnd: number;
  todayStart: number;
  todayEnd: number;
}

/** The range's period and today's window, from local midnights so days of 23 or 25 hours
 * keep their length; null for a custom range without both dates or running backwards. */
export function brief_windows(range: BriefRange, now: Date, custom_start = "", custom_end = ""): BriefWindows | null {
  const todayStart = seconds_of(local_midnight(now));
  const todayEnd = seconds_of(local_midnight(now, 1));
  if (range === "yesterday") return { periodStart: seconds_of(local_midnight(now, -1)), periodEnd: todayStart, todayStart, todayEnd };
  if (range === "7d") return { periodStart: seconds_of(local_midnight(now, -6)), periodEnd: todayEnd, todayStart, todayEnd };
  const start = day_of(custom_start);
  const end = day_of(custom_end);
  if (!start || !end || start > end) return null;
  const last = new Date(end.getFullYear(), end.getMonth(), end.getDate(), 23, 59, 59);
  return { periodStart: seconds_of(start), periodEnd: seconds_of(last), todayStart, todayEnd };
}

/** A fact of the source drawer by its title, else its display text, else its kind. */
export function fact_label(fact: BriefFact): string {
  return fact.title || fact.display || fact.type;
}
