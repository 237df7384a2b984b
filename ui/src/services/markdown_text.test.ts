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
    ["> 引用\n\n---\n\n段落", "引用\n\n\n\n段落"],
  ])("%j", (input, expected) => {
    expect(markdown_to_text(input)).toBe(expected);
  });

  it("flattens a digest into its lines", () => {
    const digest = "# Project 认知 · global\n\n版本：1\n\n## 使用边界\n- 工作区源文件只读。\n\n## 关联目录\n- 目录 #1 w · 入口 workspace-1/PROJECT.md\n";
    expect(markdown_to_text(digest)).toBe(
      "Project 认知 · global\n\n版本：1\n\n使用边界\n\n• 工作区源文件只读。\n\n关联目录\n\n• 目录 #1 w · 入口 workspace-1/PROJECT.md",
    );
  });
});
