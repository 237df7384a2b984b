#pragma once
#include <string>
#include <vector>

#include "support/pdf_builder.hpp"
#include "support/zip_builder.hpp"
#include "util/utf8.hpp"

// Documents shaped like the ones people import, each with the text a reader should get.
namespace qalo::testing {

struct DocumentFixture {
    std::string name;
    std::string bytes;
    std::string text;  // what extraction should give
};

// The sentence laid out as a PDF page does: 40 ideographs to a line of 480 points,
// the first line indented by two.
inline void wrap_paragraph(std::vector<PlacedLine>& lines, double& y, const std::string& sentence) {
    std::size_t start = 0;
    const std::size_t total = char_count(sentence);
    for (bool first = true; start < total; first = false) {
        const std::size_t take = first ? 38 : 40;
        lines.push_back({first ? 80.0 : 56.0, y, std::string(char_slice(sentence, start, start + take))});
        start += take;
        y -= 18;
    }
}

// A page of a Chinese manual: a heading, two wrapped paragraphs, a short list, and an
// English line set with ligature glyphs.
inline DocumentFixture chinese_manual_pdf() {
    const std::string first =
        "本手册介绍如何使用电子文档管理系统，包括安装、配置和日常维护的各个步骤，以及常见问题的处理方法。读者应当"
        "具备基本的计算机操作知识，并且熟悉电子文档的常见格式和命名规则。";
    const std::string second = "第二段从这里开始，它只占一行。";
    std::vector<PlacedLine> lines{{56, 790, "第一章 概述"}};
    double y = 760;
    wrap_paragraph(lines, y, first);
    wrap_paragraph(lines, y, second);
    for (const char* item : {"安装", "配置"}) {
        lines.push_back({56, y, item});
        y -= 18;
    }
    lines.push_back({56, y, "The conﬁguration ﬁle is read at start-up; ﬀ and ﬄ too."});
    return {"manual.pdf", build_unicode_pdf(lines),
            "第一章 概述\n" + first + "\n" + second +
                "\n安装\n配置\nThe configuration file is read at start-up; ff and ffl too.\n\n\f"};
}

// A manual's page as a Chinese PDF sets it: paragraphs wrapped at 480 points, one line
// of them half commands (more cells, in a proportional font, than any Chinese line),
// and two breaks a reader keeps: after a short heading, and before a paragraph set
// apart by a blank line's space although the line above it reaches the edge.
inline DocumentFixture chinese_pdf_with_commands() {
    const std::string opening =
        "系统日志记录了每一次启动和关机的过程以及各个服务在运行时输出的信息，遇到问题时首先应当查看这些记录。";
    const std::string commands = "可以用 tail -f, list, split, jail.it, still, little, lit.ji, fill.tilt, i.j.l, "
                                 "tilt.jl 等工具查看日志中每一行的具体";
    const std::string lead = "日志文件通常保存在系统的专用目录之中，普通用户没有读取它们的权限，需要先切换";
    const std::string after = "内容，并按照时间顺序逐条核对出现错误的位置和原因，必要时还可以把相关的记录复制出";
    const std::string tail = "来保存。";
    const std::string set_apart = "下一段与上一段之间隔开了一行的距离，即使上一行写满了整个版心也不应当与这里相连接";
    std::vector<PlacedLine> lines{{56, 790, "第三章 日志"}};
    double y = 766;
    wrap_paragraph(lines, y, opening);
    lines.push_back({80, y, lead});
    lines.push_back({56, y - 18, commands});
    lines.push_back({56, y - 36, after});
    lines.push_back({56, y - 54, tail});
    lines.push_back({56, y - 72, set_apart});
    lines.push_back({80, y - 108, "这一段在空行之后开始。"});
    return {"logs.pdf", build_unicode_pdf(lines),
            "第三章 日志\n" + opening + "\n" + lead + commands + after + tail + "\n" + set_apart +
                "\n这一段在空行之后开始。\n\n\f"};
}

inline DocumentFixture html_page() {
    return {"guide.html",
            "<!DOCTYPE html><html><head><meta charset=\"gbk\"><title>Guide</title><style>p{color:red}</style>"
            "<script>var x = '<p>hidden</p>';</script></head><body>"
            "<h1>Install &amp; configure</h1>\n<p>Read   the <b>manual</b>&nbsp;first &lt;always&gt;.\n"
            "Then&#x20;go on.</p><script>alert(1)</script>"
            "<table><tr><th>Key</th><th>Value</th></tr><tr><td>time</td><td>&#20013;&#25991;</td></tr></table>"
            "<ul><li>one</li><li>two</li></ul><pre>  keep\n    this</pre></body></html>",
            "Install & configure\nRead the manual first <always>. Then go on.\nKey\tValue\ntime\t中文\none\ntwo\n"
            "  keep\n    this"};
}

// A table whose cells hold paragraphs, as content systems write them, and an image
// that reads as its alternative text.
inline DocumentFixture html_table_page() {
    return {"table.html",
            "<html><body><p>Packages <img src=\"logo.png\" alt=\"[Debian logo]\"> and their roles:</p>"
            "<table><tr><th><p>Package</p></th><th><p>Role</p></th></tr>"
            "<tr><td><p>apt</p></td><td><p>installs packages</p><p>and their dependencies</p></td></tr>"
            "<tr><td><p>dpkg</p></td><td><div>unpacks</div><br>archives</td></tr></table>"
            "<p><img src=\"x.png\"> <img src=\"y.png\" alt=\"\">End.</p></body></html>",
            "Packages [Debian logo] and their roles:\nPackage\tRole\napt\tinstalls packages and their dependencies\n"
            "dpkg\tunpacks archives\nEnd."};
}

inline std::string docx_of(const std::string& body) {
    return build_zip({{"word/document.xml",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                           body + "</w:body></w:document>"}});
}

inline std::string docx_paragraph(const std::string& text) {
    return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

inline std::string docx_row(const std::vector<std::vector<std::string>>& cells) {
    std::string row = "<w:tr><w:trPr/>";
    for (const auto& paragraphs : cells) {
        row += "<w:tc><w:tcPr><w:tcW w:w=\"2000\"/></w:tcPr>";
        for (const std::string& p : paragraphs) row += docx_paragraph(p);
        if (paragraphs.empty()) row += "<w:p/>";
        row += "</w:tc>";
    }
    return row + "</w:tr>";
}

// A settings table between two paragraphs; one cell holds two paragraphs, one none.
inline DocumentFixture docx_with_table() {
    return {"settings.docx",
            docx_of(docx_paragraph("时间样式") + "<w:tbl><w:tblPr/>" + docx_row({{"时间样式值"}, {"语言环境"}, {"时间和日期显示"}}) +
                    docx_row({{"iso"}, {"任何值"}, {"2024-05-01", "14:30"}}) + docx_row({{"locale"}, {}, {"本地"}}) +
                    "</w:tbl>" + docx_paragraph("表后说明")),
            "\n时间样式\n时间样式值\t语言环境\t时间和日期显示\niso\t任何值\t2024-05-01 14:30\nlocale\t\t本地\n表后说明"};
}

// A sentence split into runs the way Word writes it (blanks at run edges preserved),
// a paragraph with a line break, and tab stops that are layout, not text. The text is
// what `pandoc -t plain` reads from the same file, with one line feed before each
// paragraph where pandoc leaves a blank line.
inline DocumentFixture docx_in_runs() {
    return {"runs.docx",
            docx_of("<w:p><w:r><w:t xml:space=\"preserve\">The protocol was </w:t></w:r>"
                    "<w:r><w:rPr><w:b/></w:rPr><w:t>approved</w:t></w:r>"
                    "<w:r><w:t xml:space=\"preserve\"> by the ethics board </w:t></w:r><w:r><w:t>on Monday.</w:t></w:r></w:p>"
                    "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                    "<w:r><w:t>First line</w:t></w:r><w:r><w:br/></w:r><w:r><w:t>second line</w:t></w:r></w:p>"
                    "<w:p><w:r><w:t xml:space=\"preserve\">研究 </w:t></w:r><w:r><w:t>方案</w:t></w:r></w:p>"),
            "\nThe protocol was approved by the ethics board on Monday.\nFirst line\nsecond line\n研究 方案"};
}

// A document with a picture beside its text.
inline DocumentFixture docx_with_picture() {
    std::string bytes = build_zip({{"word/document.xml",
                                    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                                        docx_paragraph("图 1 显示了流程") + "</w:body></w:document>"},
                                   {"word/media/image1.png", "\x89PNG\r\n"}});
    return {"figure.docx", std::move(bytes), "\n图 1 显示了流程"};
}

inline DocumentFixture empty_docx() { return {"empty.docx", docx_of("<w:p/>"), ""}; }

}  // namespace qalo::testing
