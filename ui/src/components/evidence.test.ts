import { describe, expect, it } from "vitest";
import { note_counts, quote_span, source_view, type EvidenceSource } from "./evidence";

const HASH = "a".repeat(64);
const segment = (location: Record<string, unknown>, trust = "document_text"): EvidenceSource => ({
  id: "kol_material:7", kind: "kol_material", title: "访谈.pdf", trust, entity_id: 7, timestamp: 1_700_000_000, location,
});
const found_segment = { available: true, entity_kind: "kol_material", entity_id: 7, expert_id: 2, material_id: 5, blob_hash: HASH, revision: 3, locator: "第 2 页" };

describe("source_view", () => {
  it("offers the stored copy and the record of a located material segment", () => {
    const view = source_view(segment(found_segment), "kol_material:7");
    expect(view.preview).toEqual({ material_id: 5, segment_id: 7, blob_hash: HASH });
    expect(view.destination).toEqual({ view: "kol", id: 2, materialId: 5 });
    expect(view.material).toEqual({ model_reading: false, locator: "第 2 页", revision: 3 });
    expect(view.unlocated).toBe(false);
  });

  const cases: [string, EvidenceSource | undefined, Partial<ReturnType<typeof source_view>>][] = [
    ["remote only: a notice, neither preview nor link", segment({ ...found_segment, remote_only: true }),
      { remote_only: true, preview: null, destination: null, unlocated: false }],
    ["deleted: neither preview nor link nor location notice", segment({ ...found_segment, available: false }, "deleted"),
      { deleted: true, preview: null, destination: null, unlocated: false }],
    ["no blob hash: no preview, the record still opens", segment({ ...found_segment, blob_hash: undefined }),
      { preview: null, destination: { view: "kol", id: 2, materialId: 5 }, unlocated: false }],
    ["not found: the no-location notice", segment({ available: false, entity_kind: "kol_material", entity_id: 7 }),
      { preview: null, destination: null, unlocated: true }],
    ["model reading is marked as such", segment(found_segment, "model_reading"),
      { material: { model_reading: true, locator: "第 2 页", revision: 3 } }],
    ["a source missing from the pack takes its kind from the id", undefined,
      { kind: "task", unlocated: true, timestamp: null, material: null }],
  ];
  it.each(cases)("%s", (_name, source, expected) => {
    expect(source_view(source, "task:9")).toMatchObject(expected);
  });
});

describe("note_counts", () => {
  const note = (id: number, expert: number | null): EvidenceSource => ({
    id: `kol_note:${id}`, kind: "kol_note", location: { available: true, entity_kind: "kol_note", entity_id: id, expert_id: expert },
  });
  const pack = { sources: [note(1, 10), note(2, 10), note(3, 11), note(4, null), { id: "task:1", kind: "task" }] };
  const cite = (...ids: string[]) => ids.map((source_id) => ({ source_id, quote: "原话" }));

  it.each([
    ["distinct experts and notes, a note cited twice counted once", cite("kol_note:1", "kol_note:2", "kol_note:1", "kol_note:3"), { experts: 2, notes: 3 }],
    ["a note without an expert counts as a note only", cite("kol_note:4"), { experts: 0, notes: 1 }],
    ["no interaction among the sources", cite("task:1", "kol_note:99"), null],
  ] as const)("%s", (_name, citations, expected) => {
    expect(note_counts(citations, pack)).toEqual(expected);
  });
});

describe("quote_span", () => {
  const text = "张医生指出：入组标准过严，\n真实世界证据不足。$1.5 (a+b)";
  const cases: [string, string, [number, number] | null][] = [
    ["as written", "入组标准过严", [6, 12]],
    ["a line break quoted as a blank", "入组标准过严， 真实世界", [6, 18]],
    ["blanks around the quote", "  真实世界 ", [14, 18]],
    ["pattern characters are literal", "$1.5 (a+b)", [23, 33]],
    ["not in the text", "入组标准过宽", null],
    ["an empty quote marks nothing", "  ", null],
  ];
  it.each(cases)("%s", (_name, quote, expected) => {
    expect(quote_span(text, quote)).toEqual(expected);
  });
});
