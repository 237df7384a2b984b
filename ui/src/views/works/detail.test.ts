import { describe, expect, it } from "vitest";
import { owner_of } from "./detail";

const works = [{ id: 1, title: "本项目" }, { id: 2, title: "另一项研究" }];

describe("owner_of", () => {
  it.each([
    ["the project's own item", { work_id: 1 }, null],
    ["an item of another loaded project", { work_id: 2 }, "另一项研究"],
    ["an item of a project that is not loaded", { work_id: 9 }, "原项目"],
    ["an item without project", { work_id: null }, "独立事项"],
  ])("%s", (_name, item, wanted) => {
    expect(owner_of(item, 1, works, "zh-CN")).toBe(wanted);
  });
});
