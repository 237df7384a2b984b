import { describe, expect, it } from "vitest";
import { full_time_text } from "../services/local_time";
import { pack_projects, readable_quote, source_title } from "./evidence_text";

const stamp = 1797681600;
const titles = new Map([[1, "真实世界研究"]]);
const project = (id: number) => titles.get(id);

describe("a quoted program line as the reader sees it", () => {
  it.each([
    ["zh-CN", `- #2 提交伦理申请 [next] · 项目 #1 · 时间戳 ${stamp}：月底前`, `提交伦理申请（下一步） · 「真实世界研究」 · ${full_time_text(stamp)}：月底前`],
    ["zh-CN", "- #5 周会 [meeting] · 临时事务 · 时间戳 0：", "周会（会议） · 不属于任何项目："],
    ["zh-CN", "- #6 等回复 [open] · 项目 #9 · 时间戳 0", "等回复（待跟进） · （项目已不在列表中）"],
    ["zh-CN", "- 项目 #1 真实世界研究 [active]：入组", "项目「真实世界研究」（进行中）：入组"],
    ["zh-CN", "- 收件箱 #4 记得联系李医生", "收件箱：记得联系李医生"],
    ["en-US", `- #2 提交伦理申请 [done] · 项目 #1 · 时间戳 ${stamp}`, `提交伦理申请 (Done) · “真实世界研究” · ${full_time_text(stamp)}`],
    ["zh-CN", "李医生说入组标准需要放宽", "李医生说入组标准需要放宽"],
  ])("%s: %s", (lang, quote, shown) => {
    const text = readable_quote(quote, project, lang);
    expect(text).toBe(shown);
    expect(text).not.toMatch(/#\d|时间戳|\[\w+\]/);
  });
});

describe("a source's title", () => {
  const overview = (title: string) => ({ id: `cognition:${title}`, kind: "cognition", title });
  it.each([
    ["zh-CN", "global", "全部工作"],
    ["en-US", "global", "All work"],
    ["zh-CN", "work-1", "「真实世界研究」"],
    ["en-US", "workspace-3", "A workspace folder"],
  ])("%s: %s", (lang, key, shown) => {
    expect(source_title(overview(key), project, lang)).toBe(shown);
  });
  it("keeps the title of any other source and finds the pack's projects", () => {
    expect(source_title({ id: "task:2", kind: "task", title: "提交伦理申请" }, project, "zh-CN")).toBe("提交伦理申请");
    expect(pack_projects({ sources: [{ id: "work:4", kind: "work", entity_id: 4, title: "随访" }] })).toEqual(new Map([[4, "随访"]]));
  });
});
