import type { MessageKey } from "./zh-CN";

/** The kinds of AI task a model is chosen for, each with its catalogue label. */
export const TASK_KINDS = [
  ["general", "settings.routeGeneral"],
  ["workspace_analysis", "settings.routeWorkspace"],
  ["work_draft", "settings.routeDraft"],
  ["global_analysis", "settings.routeGlobal"],
  ["daily_brief", "settings.routeBrief"],
  ["weekly_report", "settings.routeWeekly"],
  ["monthly_report", "settings.routeMonthly"],
  ["translation", "settings.routeTranslation"],
  ["workbench_qa", "settings.routeQa"],
  ["kol_analysis", "settings.routeKol"],
] as const satisfies readonly (readonly [string, MessageKey])[];
