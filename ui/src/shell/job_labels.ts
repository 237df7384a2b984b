import type { Args } from "../services/call";
import { ANALYSIS_JOBS, type Job } from "../services/jobs";
import { translate } from "../services/i18n";
import type { Destination } from "../services/navigation";

const REPORT_JOBS: ReadonlySet<string> = new Set(["generate_report", "retry_report"]);
const RECORD_RETRIES: ReadonlySet<string> = new Set(["retry_analysis_run", "retry_report"]);
// The back end names the run or report in the text of a failure that came after it was made.
const FAILED_RUN = /^(?:分析运行|项目整理) #(\d+) 失败：/;
const FAILED_REPORT = /^报告 #(\d+) 生成失败：/;

function number_of(value: unknown): number | undefined {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && value.trim() !== "" && Number.isFinite(Number(value))) return Number(value);
  return undefined;
}

function field(record: unknown, name: string): unknown {
  return record && typeof record === "object" ? (record as Record<string, unknown>)[name] : undefined;
}

function defined(destination: Destination): Destination {
  return Object.fromEntries(Object.entries(destination).filter(([, v]) => v !== undefined)) as unknown as Destination;
}

export const did_not_finish = (job: Job) => job.status === "failed" || job.status === "interrupted";

// The run or report a job that did not finish had made, read from its failure.
export function failed_record(job: Job): { kind: "run" | "report"; id: number } | null {
  if (!did_not_finish(job) || !job.error) return null;
  const pattern = ANALYSIS_JOBS.has(job.command) ? FAILED_RUN : REPORT_JOBS.has(job.command) ? FAILED_REPORT : null;
  const match = pattern?.exec(job.error);
  if (!match) return null;
  return { kind: pattern === FAILED_RUN ? "run" : "report", id: Number(match[1]) };
}

// What a retry of a job that did not finish starts: the retry of the record it made, else the same request.
export function retry_request(job: Job): { command: string; args: Args } | null {
  if (!did_not_finish(job)) return null;
  const record = failed_record(job);
  if (record?.kind === "run") return { command: "retry_analysis_run", args: { runId: record.id } };
  if (record?.kind === "report") return { command: "retry_report", args: { reportId: record.id } };
  return { command: job.command, args: job.args };
}

// Arguments compared by content, not by the order their members came in.
function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    const entries = Object.entries(value as Record<string, unknown>).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${canonical(v)}`).join(",")}}`;
  }
  return JSON.stringify(value) ?? "null";
}

/**
 * The job that already retried this one, among those listed: another job making its retry. A retry
 * of the record the job made answers for it whenever it came, unless it failed before making a record
 * of its own (a refusal); the same request again answers only when it came later.
 */
export function retried_by(job: Job, list: readonly Job[]): Job | undefined {
  const retry = retry_request(job);
  if (!retry) return undefined;
  const wanted = canonical(retry.args);
  const of_record = RECORD_RETRIES.has(retry.command);
  return list.find((other) => other.id !== job.id && other.command === retry.command && canonical(other.args) === wanted
    && (of_record ? !did_not_finish(other) || failed_record(other) !== null : other.id > job.id));
}

// Where the result of a finished job is shown.
export function job_destination(job: Job): Destination {
  const { command, args } = job;
  const record = failed_record(job);
  const result = record ? record.id : job.result;
  if (command === "ask_workbench") return defined({ view: "qa", id: number_of(field(result, "session_id")) });
  if (command === "analyze_kol") {
    return defined({
      view: "kol",
      id: number_of(field(result, "expert_id")) ?? number_of(args.expertId),
      draftId: number_of(field(result, "draft_id")),
    });
  }
  if (command.includes("report")) return defined({ view: "reports", id: typeof result === "number" ? result : undefined });
  if (command === "generate_brief") return { view: "today" };
  if (command === "translate_text") return { view: "translation" };
  if (command === "import_kol_materials" || command === "read_kol_materials") {
    return defined({ view: "kol", id: number_of(args.expertId) });
  }
  if (command === "refresh_project_cognition") {
    const scope_id = number_of(args.scopeId);
    if (args.scope === "work") return defined({ view: "works", id: scope_id });
    return defined({ view: "workspace", workspaceId: scope_id });
  }
  return defined({
    view: "matters",
    section: "review",
    workId: number_of(args.workId),
    runId: typeof result === "number" ? result : undefined,
  });
}

// The line of a running job that names what it works on ("正在读取 a.pdf", "（2/5）"): the
// count apart, so that a long name can be cut without hiding it. Null without one.
export function progress_parts(job: Job, lang: string): { what: string; count: string } | null {
  const progress = job.status === "running" ? job.progress : null;
  if (!progress) return null;
  const { stage, file, index, total } = progress;
  if (stage === "saving" && typeof total === "number") return { what: translate("jobProgress.saving", { count: total }, lang), count: "" };
  if ((stage === "reading" || stage === "model") && file && typeof index === "number" && typeof total === "number") {
    return {
      what: translate(stage === "model" ? "jobProgress.model" : "jobProgress.reading", { file }, lang),
      count: translate("jobProgress.count", { index, total }, lang),
    };
  }
  return null;
}

export function progress_text(job: Job, lang: string): string {
  const parts = progress_parts(job, lang);
  return parts ? parts.what + parts.count : "";
}
