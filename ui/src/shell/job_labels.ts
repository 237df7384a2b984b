import type { Job } from "../services/jobs";
import type { Destination } from "./navigation";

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
