import { describe, expect, it } from "vitest";
import type { Job } from "../services/jobs";
import type { Destination } from "./navigation";
import { line_destination } from "./TaskCentre";

function job(command: string, status: string, error: string | null, result: unknown): Job {
  return { id: 7, command, args: { workId: 3 }, status, result, error, created_at: 0 };
}

describe("a task-centre line", () => {
  const cases: [string, Job, Destination][] = [
    ["an analysis with notes to review opens its run among the recent analyses",
      job("run_analysis_now", "completed", "3 项提示待核对", 41), { view: "settings", runId: 41 }],
    ["an inbox note organized with notes likewise", job("organize_inbox_item", "completed", "1 项提示待核对", 42), { view: "settings", runId: 42 }],
    ["an analysis without notes opens its suggestions", job("run_analysis_now", "completed", null, 41),
      { view: "matters", section: "review", workId: 3, runId: 41 }],
    ["a failed analysis opens its suggestions", job("run_analysis_now", "failed", "超时", null), { view: "matters", section: "review", workId: 3 }],
    ["another kind with a note keeps its own place", job("ask_workbench", "completed", "待核对", { session_id: 5 }), { view: "qa", id: 5 }],
  ];
  it.each(cases)("%s", (_name, finished, expected) => {
    expect(line_destination(finished)).toEqual(expected);
  });
});
