import type { Job } from "../../services/jobs";

export const MAX_SOURCE_CHARS = 20000;
export type Style = "written" | "spoken";

const IDEOGRAPH = /[\u4e00-\u9fff]/u;
const LETTER_OR_NUMBER = /[\p{Alphabetic}\p{N}]/u;

// The back end's rule: Chinese once ideographs are at least a fifth of the letters.
export function direction_label(source: string): "zh-to-en" | "en-to-zh" {
  let cjk = 0;
  let letters = 0;
  for (const ch of source) {
    if (IDEOGRAPH.test(ch)) cjk += 1;
    if (LETTER_OR_NUMBER.test(ch)) letters += 1;
  }
  return cjk * 5 >= Math.max(1, letters) ? "zh-to-en" : "en-to-zh";
}

export function char_count(source: string): number {
  let n = 0;
  for (const _ of source) n += 1;
  return n;
}

export function as_style(value: unknown): Style {
  return value === "spoken" ? "spoken" : "written";
}

// The job list is newest first.
export function latest_translation(list: readonly Job[]): Job | undefined {
  return list.find((job) => job.command === "translate_text");
}

export function translation_running(list: readonly Job[]): boolean {
  return list.some((job) => job.command === "translate_text" && job.status === "running");
}

// What a finished job shows, when it was asked for the text and style on screen.
export function job_outcome(job: Job | undefined, source: string, style: Style): { result: string } | { error: string } | null {
  if (!job || job.args.input !== source || job.args.style !== style) return null;
  if (job.status === "completed" && typeof job.result === "string") return { result: job.result };
  if (job.error) return { error: job.error };
  return null;
}
