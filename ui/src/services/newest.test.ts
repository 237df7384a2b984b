import { describe, expect, it } from "vitest";
import { Newest } from "./newest";

describe("newest request wins", () => {
  it("keeps only the last request begun", () => {
    const newest = new Newest();
    const first = newest.begin();
    const second = newest.begin();
    expect([first(), second()]).toEqual([false, true]);
  });

  it("lets a watcher follow the request in course until a new one or a drop", () => {
    const newest = new Newest();
    const watched = newest.watch();
    expect(watched()).toBe(true);
    newest.begin();
    expect(watched()).toBe(false);
    const again = newest.watch();
    newest.drop();
    expect(again()).toBe(false);
  });
});
