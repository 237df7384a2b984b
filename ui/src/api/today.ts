import { run_command } from "../services/commands";
import { jobs_of, run_job, type Job } from "../services/jobs";
import type { TodayOverview } from "./matters";

export interface BriefFact {
  type: string;
  title?: string | null;
  display?: string | null;
}

export interface DailyBrief {
  id: number;
  brief_date: string;
  content: string;
  warning: string | null;
  ai_used: boolean;
}

export interface BriefResult {
  brief: DailyBrief;
  content: string;
  source_preview: BriefFact[];
  warning: string | null;
  ai_used: boolean;
}

export interface BriefArgs {
  date: string;
  periodStart: number;
  periodEnd: number;
  todayStart: number;
  todayEnd: number;
  locale: string;
  force: boolean;
}

export const get_today = (dayStart: number, dayEnd: number) => run_command("get_today", { dayStart, dayEnd }) as Promise<TodayOverview>;
export const get_morning_brief = (date: string) => run_command("get_morning_brief", { date }) as Promise<DailyBrief | null>;
// The brief is prepared as a background job and followed to its end.
export const generate_brief = (args: BriefArgs) => run_job("generate_brief", { ...args }) as Promise<BriefResult>;
export const brief_jobs = (limit: number): Promise<Job[]> => jobs_of("generate_brief", limit);
