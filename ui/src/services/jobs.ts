import { get_ai_job, list_ai_jobs, start_ai_job } from "../api/jobs";
import type { Args } from "./call";
import { as_failure, failure_text, type Failure } from "./failure";
import { language, translate } from "./i18n";
import { bump } from "./refresh";
import { Store } from "./store";
import { show_toast } from "./toast";

export interface Job {
  id: number;
  command: string;
  args: Args;
  status: string;
  result: unknown;
  error: string | null;
  /** A failure told by code, beside its text. */
  failure?: Failure | null;
  created_at: number;
  finished_at?: number | null;
  /** What a running job is busy with now: a stage, and for a file its name and place. */
  progress?: JobProgress | null;
}

export interface JobProgress {
  stage: string;
  file?: string;
  index?: number;
  total?: number;
}

export const jobs = new Store<Job[]>([]);

const POLL_ONE_MS = 900;
// The task centre shows this many; running jobs (at most 4 at once) always come first.
export const LISTED_JOBS = 12;
const NOTICE_MS = 6500;
const NOTICED_LIMIT = 200;
const UNFINISHED = "后台任务未完成";
// The kinds whose job stands for an analysis run.
export const ANALYSIS_JOBS: ReadonlySet<string> = new Set([
  "run_analysis_now", "retry_analysis_run", "start_workspace_work_draft", "organize_inbox_item",
]);

function as_job(value: unknown): Job {
  const record = (value ?? {}) as Record<string, unknown>;
  const progress = as_progress(record.progress);
  const failure = as_failure(record.failure);
  return {
    ...(progress ? { progress } : {}),
    ...(failure ? { failure } : {}),
    id: Number(record.id),
    command: String(record.command ?? ""),
    args: (record.args && typeof record.args === "object" ? record.args : {}) as Args,
    status: String(record.status ?? ""),
    result: record.result ?? null,
    error: typeof record.error === "string" ? record.error : null,
    created_at: Number(record.created_at ?? 0),
    finished_at: typeof record.finished_at === "number" ? record.finished_at : null,
  };
}

/** A job's failure or note as the page shows it in `lang`; empty when it has none. */
export function job_error_text(job: Job, lang: string): string {
  if (job.failure) return failure_text(job.failure, lang);
  return job.error ? failure_text(job.error, lang) : "";
}

function as_progress(value: unknown): JobProgress | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  if (typeof record.stage !== "string") return null;
  const progress: JobProgress = { stage: record.stage };
  if (typeof record.file === "string") progress.file = record.file;
  if (typeof record.index === "number") progress.index = record.index;
  if (typeof record.total === "number") progress.total = record.total;
  return progress;
}

function same_job(a: Job, b: Job): boolean {
  return a.id === b.id && a.status === b.status && a.error === b.error && a.command === b.command
    && a.created_at === b.created_at && a.finished_at === b.finished_at
    && JSON.stringify(a.args) === JSON.stringify(b.args) && JSON.stringify(a.result) === JSON.stringify(b.result)
    && JSON.stringify(a.progress ?? null) === JSON.stringify(b.progress ?? null);
}

function put_first(job: Job): void {
  jobs.update((list) => [job, ...list.filter((j) => j.id !== job.id)]);
}

function replace(job: Job): void {
  jobs.update((list) => (list.some((j) => j.id === job.id) ? list.map((j) => (j.id === job.id ? job : j)) : [job, ...list]));
}

// The newest jobs of one kind, running first: what a view looks its own jobs up by, since the
// shared list holds only the task centre's page and newer jobs of other kinds push them out.
export async function jobs_of(command: string, limit: number): Promise<Job[]> {
  const reply = await list_ai_jobs({ command, limit });
  return Array.isArray(reply) ? reply.map(as_job) : [];
}

export async function get_job(id: number): Promise<Job> {
  return as_job(await get_ai_job(id));
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function admit(command: string, args: Args): Promise<Job> {
  const job = as_job(await start_ai_job(command, args));
  put_first(job);
  return job;
}

// Starts the job and follows it until the back end reports an end; no time limit of its own.
export async function run_job(command: string, args: Args): Promise<unknown> {
  return follow(await admit(command, args));
}

// Resolves once the back end admitted the job (rejects with its refusal) and follows it
// in the background; the end is announced like every job's.
export async function start_job(command: string, args: Args): Promise<Job> {
  const job = await admit(command, args);
  follow(job).catch(() => {});
  return job;
}

async function follow(started: Job): Promise<unknown> {
  let job = started;
  while (job.status === "running") {
    await sleep(POLL_ONE_MS);
    job = await get_job(job.id);
    replace(job);
  }
  bump("analysis", "proposals", "brief", "works");
  void announce_job(job);
  if (job.status !== "completed") throw job_error_text(job, language.get()) || failure_text(UNFINISHED, language.get());
  return job.result;
}

// A kind's own word on a completed job in place of the generic notice, or null for none (at once,
// so that other kinds' notices show without a wait). The runner knows no kind's records: the page
// sets this once (an analysis that found nothing new says so).
export type OwnNotice = (job: Job) => Promise<string | null> | null;
let own_notice: OwnNotice = () => null;

export function set_own_notice(notice: OwnNotice): void {
  own_notice = notice;
}

// Insertion order is kept so that the oldest id leaves first.
const noticed = new Set<number>();

function remember(id: number): void {
  noticed.add(id);
  if (noticed.size > NOTICED_LIMIT) {
    const oldest = noticed.values().next().value;
    if (oldest !== undefined) noticed.delete(oldest);
  }
}

export function was_noticed(id: number): boolean {
  return noticed.has(id);
}

export async function announce_job(job: Job): Promise<void> {
  if (job.status === "running" || noticed.has(job.id)) return;
  remember(job.id);
  if (job.status === "completed" && job.error) {
    show_toast(() => translate("job.answerSavedReview"), "info", NOTICE_MS);
    return;
  }
  if (job.status === "completed") {
    const looked_up = own_notice(job);
    const own = looked_up && (await looked_up.catch(() => null));
    if (own) {
      show_toast(own, "info", NOTICE_MS);
      return;
    }
  }
  if (job.status === "completed") {
    show_toast(() => translate("job.aiTaskFinished"), "success", NOTICE_MS);
  } else {
    show_toast(() => translate("job.aiTaskDidNotFinish"), "error", NOTICE_MS);
  }
}

let polling = false;

// Refreshes the list and announces what ended since the last look. Not re-entrant.
export async function poll_jobs(): Promise<void> {
  if (polling) return;
  polling = true;
  try {
    const before = new Map(jobs.get().map((j) => [j.id, j.status]));
    const reply = await list_ai_jobs({ limit: LISTED_JOBS });
    // A job never runs again once it has ended: a list read before its end (and answered
    // after it) must not make it look running, or the views would wait on it.
    const known = new Map(jobs.get().map((j) => [j.id, j]));
    const list = (Array.isArray(reply) ? reply.map(as_job) : []).map((job) => {
      const current = known.get(job.id);
      if (!current) return job;
      if (job.status === "running" && current.status !== "running") return current;
      // An unchanged record keeps its object, so that rows drawn from it stay as they are.
      return same_job(current, job) ? current : job;
    });
    // An answer equal to the list shown changes nothing: no view renders again for it.
    const shown = jobs.get();
    if (list.length !== shown.length || list.some((job, i) => job !== shown[i])) jobs.set(list);
    let ended = false;
    for (const job of list) {
      if (before.get(job.id) !== "running") continue;
      void announce_job(job);
      if (job.status !== "running") ended = true;
    }
    if (ended) bump("analysis", "proposals", "brief", "works");
  } finally {
    polling = false;
  }
}
