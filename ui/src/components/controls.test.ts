import { describe, expect, it } from "vitest";
import { page_view } from "./page_view";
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
