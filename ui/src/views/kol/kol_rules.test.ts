import { describe, expect, it } from "vitest";
import {
  enabled_count, material_available, material_can_retry, material_note_is_problem, matches_search, pending_count, read_pack, read_payload, with_time, without_insight,
} from "./kol_rules";

const payload = JSON.stringify({
  summary: "s",
  insights: [{ title: "a", categories: ["x", 3], observation: "o", citations: [{ source_id: "kol_note:1", quote: "q" }] },
    { title: "b" }],
  actions: [{ enabled: true, kind: "task", title: "t", at: 5, time_basis: "inferred", time_reason: "r" },
    { enabled: false, kind: "inbox", title: "i" }],
  citations: [],
});

describe("draft payload edits", () => {
  it("reads what is stored and fills what is missing", () => {
    const out = read_payload(payload);
    expect(out.insights[0]?.categories).toEqual(["x"]);
    expect(out.insights[1]?.citations).toEqual([]);
    expect(out.actions[1]?.at).toBeNull();
    expect(read_payload("not json")).toEqual({ summary: "", insights: [], actions: [], citations: [] });
  });

  it("a picked time is explicit and a cleared one unscheduled", () => {
    const action = read_payload(payload).actions[0]!;
    expect(with_time(action, 60, "用户指定时间")).toMatchObject({ at: 60, time_basis: "explicit", time_reason: "用户指定时间" });
    expect(with_time(action, null, "用户指定时间")).toMatchObject({ at: null, time_basis: "unknown", time_reason: "" });
  });

  it("drops an insight and counts only enabled actions", () => {
    const out = read_payload(payload);
    expect(without_insight(out, 0).insights.map((i) => i.title)).toEqual(["b"]);
    expect(enabled_count(out)).toBe(1);
  });
});

describe("view rules", () => {
  it.each([
    [[], [], false],
    [[{}], [], true],
    [[], [{ status: "failed" }, { status: "reading" }], false],
    [[], [{ status: "partial" }], true],
  ])("material available for %j and %j is %s", (notes, materials, wanted) => {
    expect(material_available(notes, materials)).toBe(wanted);
  });

  it.each([
    [{ status: "partial", byte_size: 10 }, true, false],
    [{ status: "ready", byte_size: 10 }, true, false],
    [{ status: "failed", byte_size: 10 }, true, true],
    [{ status: "unsupported", byte_size: 52_428_800 }, true, true],
    [{ status: "unsupported", byte_size: 57_600_000 }, false, true],
    [{ status: "failed", byte_size: 57_600_000 }, true, true],
    [{ status: "reading", byte_size: 10 }, true, true],
  ])("material %j: read again %s, note shown as a problem %s", (material, retry, problem) => {
    expect(material_can_retry(material)).toBe(retry);
    expect(material_note_is_problem(material)).toBe(problem);
  });

  it("counts pending drafts and searches every profile field", () => {
    expect(pending_count([{ status: "pending" }, { status: "confirmed" }, { status: "pending" }])).toBe(2);
    const expert = { name: "李医生", institution: "Union Hospital", department: null, specialty: "心内" };
    expect(matches_search(expert, " union ")).toBe(true);
    expect(matches_search(expert, "心内")).toBe(true);
    expect(matches_search(expert, "外科")).toBe(false);
  });

  it("reads a stored pack's counts and sources", () => {
    const pack = read_pack(JSON.stringify({ sources: [{ id: "kol_note:1", kind: "kol_note", trust: "deleted" }], counts: { kol_note: 3 }, omitted: 2 }));
    expect(pack?.counts.kol_note).toBe(3);
    expect(pack?.sources[0]?.trust).toBe("deleted");
    expect(read_pack("[]")).toBeNull();
  });
});
