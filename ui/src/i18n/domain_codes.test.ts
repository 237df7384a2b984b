import { describe, expect, it } from "vitest";
import { backend_text, render_failure, type CodedText } from "./backend";

// What a new user met in the English page, each as the back end now sends it.
describe("the domains' coded texts", () => {
  const cases: [string, CodedText, string, string][] = [
    ["the restore preview of a missing archive",
      { code: "backup.archive_unreadable", params: { detail: "文件或文件夹不存在" }, text: "备份操作失败：无法读取 ZIP 压缩包：文件或文件夹不存在" },
      "The backup operation failed: could not read the ZIP archive: the file or folder does not exist",
      "备份操作失败：无法读取 ZIP 压缩包：文件或文件夹不存在"],
    ["the field-evidence notice",
      { code: "analysis.field_evidence_missing", params: { field: "priority" }, text: "回答已保留，以下内容需要核对：“优先级”缺少可核验依据" },
      "The answer was kept; this needs checking: “Priority” has no evidence that can be verified",
      "回答已保留，以下内容需要核对：“优先级”缺少可核验依据"],
    ["a report kept in the wrong format",
      { code: "reports.kept_unchecked", params: { cause: "reports.answer_shape_invalid" },
        text: "回答已保留，报告格式或依据待核对：回答不是约定格式的报告。以下为模型原始回答，尚未核实。" },
      "The answer was kept; the report's format or evidence needs checking: the answer is not a report in the agreed format. Below is the model's original answer, not yet verified.",
      "回答已保留，报告格式或依据待核对：回答不是约定格式的报告。以下为模型原始回答，尚未核实。"],
    ["a note of a progress point as a record's source",
      { code: "matters.resume_point_not_source", params: {}, text: "进度点不能作为记录的出处，请从所属项目记录" },
      "A progress point cannot be the source of a note; record it from its project",
      "进度点不能作为记录的出处，请从所属项目记录"],
    ["a code the catalogue lacks falls back to its text",
      { code: "SYNC_UNKNOWN", params: {}, text: "请先连接同步文件夹" }, "Connect a sync folder first", "请先连接同步文件夹"],
  ];
  it.each(cases)("%s", (_name, coded, english, chinese) => {
    expect(render_failure(coded, "en-US")).toBe(english);
    expect(render_failure(coded, "zh-CN")).toBe(chinese);
  });

  it("word a material's note without a reading channel in each language, with no layer's prefix", () => {
    const note = "当前接口没有此格式的文件读取通道，资料已保存；可更换专家分析模型后重试";
    expect(backend_text(note, "zh-CN")).toBe(note);
    expect(backend_text(note, "en-US")).toBe(
      "This interface cannot read files of this format; the material was saved. Choose another expert analysis model and try again");
  });
});
