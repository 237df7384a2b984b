import { render_failure } from "../../i18n/backend";
import { describe, expect, it } from "vitest";
import { use_time_zone } from "../../services/test_zone";
import {
  content_entries, coverage_incomplete, custom_period, kept_unchecked, next_step_key, next_step_origin, next_step_text, openable, report_body, report_findings, report_notice, saved_step,
  type Report,
} from "./report_rules";

function report(fields: Partial<Report>): Report {
  return {
    id: 1, kind: "weekly", period_start: 0, period_end: 1, status: "completed", content: null,
    source_report_ids_json: "[]", error_code: null, error_message: null, generated_at: null, created_at: 0,
    structured_json: null, evidence_json: null, ...fields,
  };
}

const item = (refs: unknown[]) => ({
  category: "progress", project_id: null, headline: "h", change: "c", impact: "", next_action: "",
  certainty: "observed", horizon: "period", evidence_refs: refs,
});

describe("report_findings", () => {
  const evidence = JSON.stringify({
    sources: [
      { source_type: "document", entity_id: 4, content_hash: "a" },
      { source_type: "document", entity_id: 4, content_hash: "b" },
      { source_type: "task", entity_id: 4 },
    ],
  });

  it.each([
    ["a reference with a hash takes only that version", [{ source_type: "document", entity_id: 4, content_hash: "b" }], ["b"]],
    ["a reference without a hash takes every version", [{ source_type: "document", entity_id: 4 }], ["a", "b"]],
    ["type and id must both match", [{ source_type: "document", entity_id: 5 }], []],
  ])("%s", (_name, refs, hashes) => {
    const found = report_findings(report({ structured_json: JSON.stringify({ version: "report-spec-v2", items: [item(refs)] }), evidence_json: evidence }));
    expect(found[0]?.sources.map((s) => s.content_hash)).toEqual(hashes);
  });

  it.each([
    ["another version", JSON.stringify({ version: "report-spec-v1", items: [item([])] }), evidence],
    ["unreadable structure", "{", evidence],
    ["unreadable evidence", JSON.stringify({ version: "report-spec-v2", items: [item([])] }), "{"],
  ])("shows no findings for %s", (_name, structured_json, evidence_json) => {
    expect(report_findings(report({ structured_json, evidence_json }))).toEqual([]);
  });
});

describe("content_entries", () => {
  it("splits numbered lines and joins the rest to the entry before", () => {
    expect(content_entries("回答已保留：原因\n\n1. 第一条\n   本期进展：完成\n2) 第二条\n3、 第三条")).toEqual([
      "回答已保留：原因", "第一条\n本期进展：完成", "第二条", "第三条",
    ]);
  });
});

describe("coverage_incomplete", () => {
  it.each([
    [{ coverage_notes: { activity: 2 } }, true],
    [{ coverage_notes: {}, source_counts: { period_changes_omitted: 1 } }, true],
    [{ coverage_notes: {}, source_counts: { period_changes_omitted: 0 } }, false],
  ])("%j → %s", (evidence, expected) => {
    expect(coverage_incomplete(report({ evidence_json: JSON.stringify(evidence) }))).toBe(expected);
  });
});

describe("kept_unchecked", () => {
  const fallback = JSON.stringify({ items: [], review_required: true, version: "report-spec-v2", warnings: ["格式不符"] });
  it.each([
    ["a completed report kept in the wrong format", "completed", fallback, true],
    ["a checked report", "completed", JSON.stringify({ items: [], version: "report-spec-v2" }), false],
    ["a failed report", "failed", fallback, false],
    ["unreadable structure", "completed", "{", false],
  ])("%s → %s", (_name, status, structured_json, expected) => {
    expect(kept_unchecked(report({ status, structured_json }))).toBe(expected);
  });
});

describe("a report kept in the wrong format", () => {
  const text = "回答已保留，报告格式或依据待核对：回答不是约定格式的报告。以下为模型原始回答，尚未核实。";
  const notice = { code: "reports.kept_unchecked", params: { cause: "reports.answer_shape_invalid" }, text };
  const kept = report({
    status: "completed",
    content: `${text}\n\n本周推进了两项研究。`,
    structured_json: JSON.stringify({ items: [], review_required: true, version: "report-spec-v2", warnings: ["回答不是约定格式的报告"], notice }),
  });
  it.each([
    ["en-US", "The answer was kept; the report's format or evidence needs checking: the answer is not a report in the agreed format. Below is the model's original answer, not yet verified."],
    ["zh-CN", text],
  ])("heads its kept answer with the notice in %s", (lang, shown) => {
    expect(render_failure(report_notice(kept)!, lang)).toBe(shown);
    expect(report_body(kept)).toBe("本周推进了两项研究。");
  });
  it("leaves a report written before the notice had a code as it was", () => {
    const old = report({ status: "completed", content: `${text}\n\n正文`, structured_json: JSON.stringify({ review_required: true }) });
    expect(report_notice(old)).toBeNull();
    expect(report_body(old)).toBe(`${text}\n\n正文`);
  });
});

describe("custom_period", () => {
  use_time_zone("America/New_York");

  it("runs from the start date's midnight to the midnight after the end date", () => {
    expect(custom_period("2025-06-08", "2025-06-08")).toEqual({
      start: new Date(2025, 5, 8).getTime() / 1000, end: new Date(2025, 5, 9).getTime() / 1000,
    });
  });

  it("keeps a day of 23 hours whole", () => {
    const period = custom_period("2025-03-09", "2025-03-09");
    expect(period && period.end - period.start).toBe(23 * 3600);
  });

  it.each([["2025-06-09", "2025-06-08"], ["", "2025-06-08"], ["2025-02-30", "2025-03-01"]])("refuses %s to %s", (start, end) => {
    expect(custom_period(start, end)).toBeNull();
  });
});

describe("openable", () => {
  it.each([
    [{ location: { available: true, entity_id: 3 } }, true],
    [{ trust: "deleted", location: { available: true, entity_id: 3 } }, false],
    [{ location: { available: true, remote_only: true, entity_id: 3 } }, false],
    [{ location: { available: false, entity_id: 3 } }, false],
    [{ location: { available: true, entity_id: 0 } }, false],
  ])("%j → %s", (source, expected) => {
    expect(openable(source)).toBe(expected);
  });
});

describe("next steps", () => {
  use_time_zone("Asia/Shanghai");
  // Built inside each test, once the zone is in force.
  const week = () => report({ id: 5, period_start: new Date(2025, 5, 1).getTime() / 1000, period_end: new Date(2025, 5, 8).getTime() / 1000 });
  const step = { ...item([]), headline: "补充材料", next_action: "周三前提交", sources: [] } as Parameters<typeof next_step_key>[1];

  it("says where the step came from", () => {
    const weekly = week();
    expect(next_step_key(weekly, step, 0)).toBe("independent:report:5:0");
    expect(next_step_origin(weekly, step, 0, null)).toBe("周报 / Weekly report · 2025-06-01—2025-06-07 · 独立事项 / Independent work · 1. 补充材料");
    expect(next_step_key(weekly, { ...step, project_id: 9 }, 2)).toBe("9:report:5:2");
  });

  it("finds the item a first confirmation saved, even edited since", () => {
    const weekly = week();
    const origin = next_step_origin(weekly, step, 0, null);
    const text = next_step_text("  周三前提交 ", origin);
    expect(text).toBe(`周三前提交\n\n${origin}`);
    expect(saved_step([{ id: 1, content: "别的" }, { id: 2, content: text }], text, origin)).toBe(2);
    expect(saved_step([{ id: 3, content: `改过的文字\n\n${origin}` }], text, origin)).toBe(3);
    expect(saved_step([{ id: 4, content: origin }], text, origin)).toBeUndefined();
  });
});
