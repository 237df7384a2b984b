import type { Job } from "../services/jobs";
import { pick } from "../services/i18n";
import type { Destination } from "./navigation";

const LABELS: Record<string, [string, string]> = {
  ask_workbench: ["工作台问答", "Workbench Q&A"],
  analyze_kol: ["专家与洞察", "Experts & insights"],
  refresh_project_cognition: ["更新项目认知", "Refresh cognition"],
  organize_inbox_item: ["整理一句记录", "Organize observation"],
  run_analysis_now: ["秘书分析", "Secretary analysis"],
  start_workspace_work_draft: ["项目整理", "Project organization"],
  generate_brief: ["秘书简报", "Daily brief"],
  translate_text: ["AI 翻译", "Translation"],
  generate_report: ["工作报告", "Work report"],
  retry_report: ["重试报告", "Retry report"],
  retry_analysis_run: ["重试分析", "Retry analysis"],
};

const STATUS: Record<string, [string, string]> = {
  running: ["后台进行中", "Running"],
  completed: ["已完成", "Completed"],
  failed: ["未完成", "Failed"],
  interrupted: ["已中断", "Interrupted"],
};

export function job_label(command: string, lang: string): string {
  const pair = LABELS[command];
  return pair ? pick(lang, pair[0], pair[1]) : command;
}

export function job_status_label(status: string, lang: string): string {
  const pair = STATUS[status];
  return pair ? pick(lang, pair[0], pair[1]) : status;
}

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

// Where the result of a finished job is shown.
export function job_destination(job: Job): Destination {
  const { command, args, result } = job;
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
