import { describe, expect, it } from "vitest";
import { page_view } from "./page_view";
import { clinical_choices, matches_project_filter, scope_options } from "./project_scope";
import { typed_name_matches } from "./TypedNameDeleteDialog";

const rows = (n: number) => Array.from({ length: n }, (_, i) => i + 1);

describe("page_view", () => {
  const cases: [string, number, number, number, { page: number; pages: number; start: number; end: number }][] = [
    ["first page", 100, 1, 50, { page: 1, pages: 2, start: 1, end: 50 }],
    ["second page", 100, 2, 50, { page: 2, pages: 2, start: 51, end: 100 }],
    ["page past the end", 100, 3, 50, { page: 2, pages: 2, start: 51, end: 100 }],
    ["page below one", 100, 0, 50, { page: 1, pages: 2, start: 1, end: 50 }],
    ["fractional page", 100, 1.9, 50, { page: 1, pages: 2, start: 1, end: 50 }],
    ["page not a number", 100, Number.NaN, 50, { page: 1, pages: 2, start: 1, end: 50 }],
    ["empty list", 0, 1, 50, { page: 1, pages: 1, start: 0, end: 0 }],
    ["partial last page", 101, 3, 50, { page: 3, pages: 3, start: 101, end: 101 }],
    ["size not a number", 120, 3, Number.NaN, { page: 3, pages: 3, start: 101, end: 120 }],
    ["fractional size", 10, 2, 4.7, { page: 2, pages: 3, start: 5, end: 8 }],
    ["size below one", 3, 3, 0, { page: 3, pages: 3, start: 3, end: 3 }],
  ];
  it.each(cases)("%s", (_name, total, page, size, expected) => {
    const view = page_view(rows(total), page, size);
    expect(view).toMatchObject({ total, ...expected });
    expect(view.rows).toEqual(rows(total).slice(expected.start === 0 ? 0 : expected.start - 1, expected.end));
  });
});

describe("typed-name confirmation", () => {
  const cases: [string, string, boolean][] = [
    ["Alpha Study", "Alpha Study", true],
    ["  Alpha Study  ", "Alpha Study", true],
    ["alpha study", "Alpha Study", false],
    ["Alpha  Study", "Alpha Study", false],
    ["Alpha", "Alpha Study", false],
    ["", "", true],
  ];
  it.each(cases)("%j against %j", (typed, name, expected) => {
    expect(typed_name_matches(typed, name)).toBe(expected);
  });
});

describe("project scope", () => {
  const works = [
    { id: 1, title: "Open", status: "active" },
    { id: 2, title: "Old", status: "archived" },
  ];
  const labels = { empty: "none", archived: "Archived", missing: "Deleted" };
  const cases: [string, number | null, boolean, [number | null, string, boolean][]][] = [
    ["independent item", null, false, [[null, "none", false], [1, "Open", false]]],
    ["required choice", null, true, [[null, "none", true], [1, "Open", false]]],
    ["item of an archived work", 2, false, [[null, "none", false], [1, "Open", false], [2, "Old · Archived", true]]],
    ["item of a deleted work", 9, false, [[null, "none", false], [1, "Open", false], [9, "Deleted", true]]],
  ];
  it.each(cases)("options for an %s", (_name, current, required, expected) => {
    const options = scope_options(works, current, required, labels).map((o) => [o.value, o.label, o.disabled]);
    expect(options).toEqual(expected);
  });

  const filters: [string, number | null, boolean][] = [
    ["all", null, true], ["all", 3, true], ["independent", null, true], ["independent", 3, false], ["3", 3, true], ["3", 4, false], ["3", null, false],
  ];
  it.each(filters)("filter %s keeps work %s: %s", (filter, work, kept) => {
    expect(matches_project_filter(filter, work)).toBe(kept);
  });
});

describe("clinical study choices", () => {
  const works = [
    { id: 1, title: "A", status: "active", category: "clinical" },
    { id: 2, title: "B", status: "archived", category: "clinical" },
    { id: 3, title: "C", status: "active", category: "non_clinical" },
    { id: 4, title: "D", status: "active", category: "clinical" },
  ];
  const cases: [string, number | null, number | null, number[]][] = [
    ["open clinical works", null, null, [1, 4]],
    ["not the item's own work", 4, null, [1]],
    ["the archived study it is linked to", null, 2, [1, 2, 4]],
  ];
  it.each(cases)("%s", (_name, own, stored, ids) => {
    expect(clinical_choices(works, own, stored).map((w) => w.id)).toEqual(ids);
  });
});
