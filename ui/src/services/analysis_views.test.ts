import { describe, expect, it } from "vitest";
import { chosen_interval, coverage_of, latest_analysis_time, rhythm_options, warnings_of } from "./analysis_views";
import type { AnalysisRun } from "../api/analysis";

describe("the secretary's cadence", () => {
  it("offers a stored value that is not one of the choices and clamps what is chosen", () => {
    expect(rhythm_options(45)).toEqual([30, 45, 60, 180, 360, 720, 1440]);
    expect(rhythm_options(180)).toEqual([30, 60, 180, 360, 720, 1440]);
    expect([chosen_interval(1440), chosen_interval(20), chosen_interval(99999), chosen_interval("x")]).toEqual([1440, 30, 1440, null]);
  });

  it("dates the latest analysis by the first completed run, else the first run", () => {
    const run = (id: number, status: string, finished_at: number | null): AnalysisRun => ({
      id, trigger: "manual", status, started_at: id * 10, finished_at, summary: null, error_code: null,
      error_message: null, source_counts_json: null,
    });
    expect(latest_analysis_time([run(3, "failed", 35), run(2, "completed", 25)])).toBe(25);
    expect(latest_analysis_time([run(3, "running", null)])).toBe(30);
    expect(latest_analysis_time([])).toBeNull();
  });
});

describe("the coverage panel", () => {
  it("is hidden without a numeric count of documents read", () => {
    for (const text of [null, "not json", "[]", "{\"documents_read\":\"3\"}", "{}"]) expect(coverage_of(text)).toBeNull();
  });

  it("floors counts at zero and labels unknown file statuses as unread", () => {
    const c = coverage_of(JSON.stringify({
      documents_read: 2.7, documents_excerpted: -1, documents_unread: 1.5, documents_unavailable: "x",
      document_coverage: [{ path: "a.md", status: "excerpt" }, { path: "b.md", status: "odd" }, { status: "read" }],
    }));
    expect(c).toMatchObject({ read: 2, excerpted: 0, unread: 1, unavailable: 0, omitted: 0, partial: true });
    expect(c?.files).toEqual([{ path: "a.md", status: "excerpt" }, { path: "b.md", status: "unread" }]);
    expect(coverage_of("{\"documents_read\":1}")?.partial).toBe(false);
  });
});

describe("the saved answer's warnings", () => {
  it("reads warnings or says they cannot be read", () => {
    expect(warnings_of("[\"a\"]")).toEqual(["a"]);
    expect(warnings_of("{")).toEqual(["核对提示暂时无法读取"]);
  });
});
