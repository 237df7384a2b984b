import { job_error_text, type Job } from "../../services/jobs";
import { language } from "../../services/language";
import { TRANSLATE_JOB } from "../../api/translation";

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

export function translation_running(list: readonly Job[]): boolean {
  return list.some((job) => job.command === TRANSLATE_JOB && job.status === "running");
}

export function asked_for(job: Job, source: string, style: Style): boolean {
  return job.args.input === source && job.args.style === style;
}

// What an ended job shows; nothing while it runs.
export function job_outcome(job: Job): { result: string } | { error: string } | null {
  if (job.status === "completed" && typeof job.result === "string") return { result: job.result };
  if (job.error) return { error: job_error_text(job, language.get()) };
  return null;
}
