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

inline DocumentFixture empty_docx() { return {"empty.docx", docx_of("<w:p/>"), ""}; }

}  // namespace qalo::testing
