import { describe, expect, it } from "vitest";
import { markdown_to_text } from "./markdown_text";

describe("markdown_to_text", () => {
  it.each([
    ["", ""],
    ["# 标题\n正文", "标题\n\n正文"],
    ["- 一\n- 二", "• 一\n• 二"],
    ["3. a\n4. b", "3. a\n4. b"],
    ["- [x] 完成\n- [ ] 未完", "☑ 完成\n☐ 未完"],
    ["| a | b |\n|---|---|\n| 1 | 2 |", "a · b\n1 · 2"],
    ["见 [文档](https://x.test/a) 与 [https://x.test](https://x.test)", "见 文档（https://x.test/a） 与 https://x.test"],
    ["[本地](file:///etc/passwd) ![图](a.png)", "本地 图"],
    ["[信](MAILTO:a@b.test)", "信（MAILTO:a@b.test）"],
    ["```\n<script>x</script>\n```", "<script>x</script>"],
    ["用 `code` 和 **粗** *斜*", "用 code 和 粗 斜"],
    ["> 引用\n\n---\n\n段落", "引用\n\n段落"],
  ])("%j", (input, expected) => {
    expect(markdown_to_text(input)).toBe(expected);
  });

  // Underscores and stars inside words are no emphasis; around words they are.
  it.each([
    ["字段 completed_at 与 schema_version 已写入", "字段 completed_at 与 schema_version 已写入"],
    ["snake_case_name and __init__ and 2 * 3 * 4", "snake_case_name and init and 2 * 3 * 4"],
    ["_斜体_ 与 __粗体__ 和 foo**bar**baz", "斜体 与 粗体 和 foobarbaz"],
    ["未闭合的 *星号 和 _下划线", "未闭合的 *星号 和 _下划线"],
    ["转义 \\*不是强调\\* 与 `a_b_c`", "转义 *不是强调* 与 a_b_c"],
    ["<b>标签</b> 按原文", "<b>标签</b> 按原文"],
    ["联系 a@b.test 或 https://x.test/p_q", "联系 a@b.test 或 https://x.test/p_q"],
  ])("emphasis: %j", (input, expected) => {
    expect(markdown_to_text(input)).toBe(expected);
  });

  it("writes nested and loose lists item by item", () => {
    expect(markdown_to_text("1. 甲\n   - 子项 a_b\n2. 乙\n\n3. 丙")).toBe("1. 甲\n• 子项 a_b\n2. 乙\n3. 丙");
  });

  it("flattens a digest into its lines", () => {
    const digest = "# Project 认知 · global\n\n版本：1\n\n## 使用边界\n- 工作区源文件只读。\n\n## 关联目录\n- 目录 #1 w · 入口 workspace-1/PROJECT.md\n";
    expect(markdown_to_text(digest)).toBe(
      "Project 认知 · global\n\n版本：1\n\n使用边界\n\n• 工作区源文件只读。\n\n关联目录\n\n• 目录 #1 w · 入口 workspace-1/PROJECT.md",
    );
  });
});
