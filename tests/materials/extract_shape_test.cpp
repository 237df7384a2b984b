#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "materials/extract.hpp"
#include "support/document_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::DocumentFixture;

ExtractedText extract_fixture(const fs::path& dir, const DocumentFixture& fixture) {
    const fs::path path = dir / fixture.name;
    std::ofstream(path, std::ios::binary) << fixture.bytes;
    return extract_document_text(path);
}

// Text as the document reads: wrapped Chinese lines joined (also beside a line of
// commands wider in cells than any Chinese line), ligatures as letters, HTML without
// markup and table rows whole, DOCX runs with their blanks and table rows on lines of
// their own.
TEST(ExtractedTextShape, RealShapedDocuments) {
    const testing::TempDir dir;
    for (const DocumentFixture& fixture :
         {testing::chinese_manual_pdf(), testing::chinese_pdf_with_commands(), testing::html_page(),
          testing::html_table_page(), testing::docx_with_table(), testing::docx_in_runs()}) {
        SCOPED_TRACE(fixture.name);
        const ExtractedText result = extract_fixture(dir.path(), fixture);
        EXPECT_EQ(extract_status_text(result.status), "ready") << (result.warnings.empty() ? "" : result.warnings[0]);
        EXPECT_EQ(result.text, fixture.text);
    }
}

// Only a full line that stops inside a sentence is joined to the next; table rows are
// not wraps.
TEST(ExtractedTextShape, PdfLineBreaksThatStay) {
    const testing::TempDir dir;
    const std::string forty = "本节说明如何在设置中选择用于专家资料读取的模型以及各项参数的含义和默认值电";
    // A table's cells of one length, beside a column of names: each row stays a line.
    const std::string row_a = "删除位于变量结尾的后缀最小匹配模式的内容", row_b = "删除位于变量结尾的后缀最大匹配模式的内容",
                      row_c = "删除位于变量开头的前缀最小匹配模式的内容";
    const struct {
        const char* label;
        std::vector<testing::PlacedLine> lines;
        std::string text;
    } cases[] = {
        {"full line ending a sentence", {{56, 700, forty.substr(0, forty.size() - 3) + "。"}, {56, 682, "子文档"}},
         forty.substr(0, forty.size() - 3) + "。\n子文档\n\n\f"},
        {"short line", {{56, 700, forty}, {56, 682, "电"}, {56, 664, "子文档"}}, forty + "电\n子文档\n\n\f"},
        {"narrow column", {{56, 700, "第一项电"}, {56, 682, "子文档"}}, "第一项电\n子文档\n\n\f"},
        {"latin after the wrap", {{56, 700, forty}, {56, 682, "Linux 系统"}}, forty + "\nLinux 系统\n\n\f"},
        {"table rows of one length",
         {{56, 700, "甲"}, {200, 700, row_a}, {56, 682, "乙"}, {200, 682, row_b}, {56, 664, "丙"}, {200, 664, row_c}},
         "甲\n乙\n丙\n\n" + row_a + "\n" + row_b + "\n" + row_c + "\n\n\f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ExtractedText result = extract_fixture(dir.path(), {"case.pdf", testing::build_unicode_pdf(c.lines), ""});
        EXPECT_EQ(result.text, c.text);
    }
}

}  // namespace
}  // namespace qalo
