import { describe, expect, it } from "vitest";
import type { Job } from "../services/jobs";
import { job_destination } from "./job_labels";
import type { Destination } from "../services/navigation";
import { as_search_result, hit, is_empty, palette_time } from "./search_results";

function job(command: string, args: Record<string, unknown>, result: unknown): Job {
  return { id: 1, command, args, status: "completed", result, error: null, created_at: 0 };
}

describe("job_destination", () => {
  const cases: [string, Job, Destination][] = [
    ["a Q&A session", job("ask_workbench", {}, { session_id: 5 }), { view: "qa", id: 5 }],
    ["a Q&A without session", job("ask_workbench", {}, null), { view: "qa" }],
    ["an expert draft", job("analyze_kol", { expertId: 2 }, { expert_id: 3, draft_id: 8 }), { view: "kol", id: 3, draftId: 8 }],
    ["an expert from the arguments", job("analyze_kol", { expertId: "2" }, {}), { view: "kol", id: 2 }],
    ["a report", job("generate_report", {}, 12), { view: "reports", id: 12 }],
    ["a retried report without id", job("retry_report", {}, { id: 12 }), { view: "reports" }],
    ["a brief", job("generate_brief", {}, 1), { view: "today" }],
    ["a translation", job("translate_text", {}, "x"), { view: "translation" }],
    ["expert materials", job("import_kol_materials", { expertId: 4 }, null), { view: "kol", id: 4 }],
    ["project cognition", job("refresh_project_cognition", { scope: "work", scopeId: 6 }, null), { view: "works", id: 6 }],
    ["workspace cognition", job("refresh_project_cognition", { scope: "workspace", scopeId: 7 }, null), { view: "workspace", workspaceId: 7 }],
    ["an analysis", job("run_analysis_now", { workId: 3 }, 40), { view: "matters", section: "review", workId: 3, runId: 40 }],
    ["an unknown command", job("organize_inbox_item", { inboxId: 1 }, "x"), { view: "matters", section: "review" }],
  ];
  it.each(cases)("opens %s", (_name, finished, expected) => {
    expect(job_destination(finished)).toEqual(expected);
  });
});

describe("search palette rows", () => {
  const at = new Date(2024, 0, 5, 9, 7).getTime() / 1000;

  it("writes local times zero-filled", () => {
    expect(palette_time(at)).toBe("2024-01-05 09:07");
    expect(palette_time(null)).toBe("—");
  });

  it("reads a reply with missing lists as empty", () => {
    const result = as_search_result({ works: [{ id: 1 }], files: "x" });
    expect(result.works).toHaveLength(1);
    expect(result.files).toEqual([]);
    expect(is_empty(as_search_result({}))).toBe(true);
  });

  const cases: [string, Parameters<typeof hit>[0], Record<string, unknown>, { title: string; detail: string; destination: Destination | null }][] = [
    ["a work", "works", { id: 3, title: "Alpha", status: null }, { title: "Alpha", detail: "—", destination: { view: "works", id: 3 } }],
    ["a file", "files", { path: "/w/notes/plan.md" }, { title: "plan.md", detail: "/w/notes/plan.md", destination: { view: "workspace", filePath: "/w/notes/plan.md" } }],
    ["a task", "tasks", { id: 4, title: "Call", status: "next", due_at: at }, { title: "Call", detail: "下一步 · 2024-01-05 09:07", destination: { view: "matters", section: "plan", id: 4 } }],
    ["a waiting item", "waiting", { id: 5, title: "Reply", status: "open" }, { title: "Reply", detail: "等待 — · 待跟进", destination: { view: "matters", section: "waiting", id: 5 } }],
    ["an event", "calendar", { id: 6, title: "Visit", start_at: at, kind: "meeting" }, { title: "Visit", detail: "2024-01-05 09:07 · 会议", destination: { view: "calendar", id: 6 } }],
    ["a progress note", "resume_points", { id: 7, current_state: "", next_step: "Draft", work_id: 2 }, { title: "Draft", detail: "", destination: { view: "works", id: 2, resumeId: 7 } }],
    ["an activity on a record", "activity", { id: 8, display_text: "完成 Call", timestamp: at, entity_type: "task", entity_id: 4, work_id: 2 }, { title: "完成 Call", detail: "2024-01-05 09:07", destination: { view: "matters", section: "plan", id: 4, workId: 2 } }],
    ["an activity on a file", "activity", { id: 9, display_text: "修改文件 a.md", timestamp: at, path: "/w/a.md" }, { title: "修改文件 a.md", detail: "2024-01-05 09:07", destination: { view: "workspace", filePath: "/w/a.md" } }],
    ["an activity with nowhere to go", "activity", { id: 10, display_text: "扫描", timestamp: at }, { title: "扫描", detail: "2024-01-05 09:07", destination: null }],
  ];
  it.each(cases)("shows %s", (_name, list, row, expected) => {
    expect(hit(list, row, "zh-CN")).toEqual(expected);
  });
});
