/*
 * Checks the path from a raw model reply to a readable document: fence stripping, size and depth
 * limits, JSON parsing, schema and content rules. Small builders splice raw JSON fragments into a
 * whole reply, and check() reduces the outcome to an error code or "ok", so most tests are tables
 * of reply and expected code. Several replies break two rules at once, which fixes the order in
 * which faults are reported. The last test covers the text reader and the writer, which accept
 * documents that the reply check refuses.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/code_fence.hpp"
#include "contracts/model_output.hpp"
#include "contracts/readable_document.hpp"

namespace qalo {
namespace {

// A valid statement with its citation, reused wherever the statement itself is not under test.
const std::string fact = R"({"text":"已完成","basis":"fact","citations":[{"source_id":"task:1","quote":"done"}]})";

// The arguments are pasted in unescaped: blocks is raw JSON, possibly several blocks joined by
// commas, while title and version land inside quotes and must already be valid string content.
std::string doc_with(const std::string& blocks, const std::string& title = "标题",
                     const std::string& version = "qalo.readable.v1") {
    return R"({"schema_version":")" + version + R"(","title":")" + title + R"(","sections":[{"title":"一","blocks":[)" +
           blocks + "]}]}";
}

std::string paragraph(const std::string& statement) { return R"({"type":"paragraph","content":)" + statement + "}"; }

// The code, or "ok".
std::string check(const std::string& reply) {
    try {
        check_readable_document(reply);
        return "ok";
    } catch (const AiOutputError& e) {
        return e.code();
    }
}

// Gives a scalar inside the given number of arrays, so its depth is one more than the argument.
std::string nested(std::size_t arrays) { return std::string(arrays, '[') + "1" + std::string(arrays, ']'); }

TEST(CodeFence, Strip) {
    // A fence is removed when its opening line ends in a newline and a closing fence exists;
    // otherwise the text stays as it was. Whitespace around the result is trimmed, including the
    // ideographic space U+3000, and an empty fence gives an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"  ```\n x \n```  ", "x"},
        {"```{\"a\":1}```", "```{\"a\":1}```"},
        {"```json\n{\"a\":1}", "```json\n{\"a\":1}"},
        {"```json\n   \n```", ""},
        {"\u3000{\"a\":1}\n", "{\"a\":1}"},
        {"```\n```", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_code_fence(in), out) << in;
}

TEST(ReadModelJson, PreludeOrder) {
    const std::string small = doc_with(paragraph(fact));
    // Padding with spaces hits the byte limit exactly, then exceeds it by one. The nested cases
    // separate three outcomes: 63 arrays plus the scalar make depth 64, which gets as far as the
    // schema check; 64 to 127 arrays are too deep; from 128 arrays the text counts as invalid JSON
    // instead. Text around the object is refused here, unlike in the secretary's answers.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {small + std::string(model_output_max_bytes - small.size(), ' '), "ok"},
        {small + std::string(model_output_max_bytes - small.size() + 1, ' '), "AI_OUTPUT_TOO_LARGE"},
        {"```json\n" + small + "\n```", "ok"},
        {"```json " + small + " ```", "AI_OUTPUT_INVALID_JSON"},
        {"```json\n" + small, "AI_OUTPUT_INVALID_JSON"},
        {"```json\n  \n```", "AI_OUTPUT_INVALID_JSON"},
        {"Here it is: " + small, "AI_OUTPUT_INVALID_JSON"},
        {small + " {}", "AI_OUTPUT_INVALID_JSON"},
        {nested(63), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {nested(64), "AI_OUTPUT_TOO_DEEP"},
        {nested(127), "AI_OUTPUT_TOO_DEEP"},
        {nested(128), "AI_OUTPUT_INVALID_JSON"},
        {nested(129), "AI_OUTPUT_INVALID_JSON"},
        {"\"\xc3\x28\"", "AI_OUTPUT_INVALID_JSON"},
    };
    for (const auto& [reply, code] : cases) EXPECT_EQ(check(reply), code) << reply.substr(0, 60);
}

TEST(ReadModelJson, Depth) {
    // An empty container counts as one level.
    EXPECT_EQ(json_depth(Json::parse("[]")), 1u);
    // Two objects, one array and the number inside make four levels.
    EXPECT_EQ(json_depth(Json::parse("{\"a\":{\"b\":[1]}}")), 4u);
    // The deepest branch decides: three arrays and the 3 make four, whatever the shallower
    // siblings hold.
    EXPECT_EQ(json_depth(Json::parse("[1,[2,[3]],{}]")), 4u);
}

TEST(CheckReadableDocument, Rules) {
    const std::string blank_text = R"({"text":"  ","basis":"fact","citations":[]})";
    const std::string suggestion = R"({"text":"建议","basis":"suggestion","citations":[]})";
    const std::string inference = R"({"text":"推断","basis":"inference","citations":[]})";
    const std::string blank_quote = R"({"text":"未知","basis":"unknown","citations":[{"source_id":"a","quote":" "}]})";
    // The lambda is called on the spot to build a table with one row of two cells. Its column
    // names are blank, which is expected to pass.
    const std::string table = [&](const std::string& rows) {
        return R"({"type":"table","columns":["",""],"rows":)" + rows + "}";
    }("[[" + fact + "," + fact + "]]");
    // Shape faults win over content faults: an extra block field together with version "v9"
    // reports the schema, not the version. Among content faults the first in document order wins,
    // so in the last case an empty bullet list in section one beats the empty section two. Objects
    // may list their keys in any order or be written as positional arrays, but a repeated key, a
    // missing citations field or a basis in the wrong case is a schema fault.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {doc_with(paragraph(fact)), "ok"},
        {doc_with(R"({"content":)" + fact + R"(,"type":"paragraph"})"), "ok"},
        {doc_with(paragraph(fact), "标题", "qalo.readable.v2"), "AI_OUTPUT_VERSION_UNSUPPORTED"},
        {doc_with(paragraph(fact), "标题", "qalo.readable.v1 "), "AI_OUTPUT_VERSION_UNSUPPORTED"},
        {doc_with(R"({"type":"paragraph","title":"x","content":)" + fact + "}", "标题", "v9"), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(paragraph(fact), "\u3000"), "AI_OUTPUT_EMPTY"},
        {R"({"schema_version":"qalo.readable.v1","title":"t","sections":[]})", "AI_OUTPUT_EMPTY"},
        {R"({"schema_version":"qalo.readable.v1","title":"t","sections":[{"title":"s","blocks":[]}]})",
         "AI_OUTPUT_EMPTY_SECTION"},
        {doc_with(table), "ok"},
        {doc_with(R"({"type":"table","columns":["a","b"],"rows":[[)" + fact + "," + fact + "],[" + fact + "]]}"),
         "AI_OUTPUT_TABLE_INVALID"},
        {doc_with(R"({"type":"table","columns":[],"rows":[]})"), "AI_OUTPUT_TABLE_INVALID"},
        {doc_with(R"({"type":"table","columns":["a"],"rows":[["x"]]})"), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(R"({"type":"bullets","items":[]})"), "AI_OUTPUT_EMPTY_BLOCK"},
        {doc_with(R"({"type":"bullets","items":[],"title":"x"})"), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(R"({"type":"Bullets","items":[]})"), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(R"({"items":[]})"), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with("[]"), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(paragraph(suggestion)), "ok"},
        {doc_with(paragraph(R"({"text":"建议","basis":"suggestion"})")), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(paragraph(R"({"text":"建议","basis":"Fact","citations":[]})")), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(paragraph(inference)), "AI_OUTPUT_SOURCE_REQUIRED"},
        {doc_with(paragraph(blank_quote)), "AI_OUTPUT_SOURCE_INVALID"},
        {doc_with(paragraph(blank_text)), "AI_OUTPUT_EMPTY_TEXT"},
        {doc_with(paragraph(R"({"text":"x","basis":"unknown","citations":[{"source_id":3,"quote":"q"}]})")),
         "AI_OUTPUT_SCHEMA_MISMATCH"},
        {doc_with(paragraph(R"({"text":"x","text":"y","basis":"unknown","citations":[]})")), "AI_OUTPUT_SCHEMA_MISMATCH"},
        {R"(["qalo.readable.v1","t",[["s",[["paragraph",["x","fact",[["task:1","q"]]]]]]]])", "ok"},
        {R"(["qalo.readable.v1","t",[["s",[["paragraph"]]]]])", "AI_OUTPUT_SCHEMA_MISMATCH"},
        {R"({"schema_version":"qalo.readable.v1","title":"t","sections":[{"title":"a","blocks":[{"type":"bullets","items":[]}]},{"title":"b","blocks":[]}]})",
         "AI_OUTPUT_EMPTY_BLOCK"},
    };
    for (const auto& [reply, code] : cases) EXPECT_EQ(check(reply), code) << reply;
}

TEST(ReadableDocumentModel, RoundTripAndTextReader) {
    // The table's keys are deliberately out of order, with type last, so that the writer's own
    // order shows up in the check below.
    const std::string text = doc_with(R"({"rows":[[)" + fact + R"(]],"columns":["c"],"type":"table"},)" +
                                      R"({"type":"numbered","items":[)" + fact + "]}");
    const AiDocument document = read_ai_document_text(text);
    const std::string written = write_ai_document(document);
    EXPECT_TRUE(written.find(R"({"type":"table","columns":["c"],"rows":)") != std::string::npos) << written;
    EXPECT_EQ(read_ai_document_text(written), document);
    // A title with no sections reads fine here, although check_readable_document refuses an empty
    // section list with AI_OUTPUT_EMPTY.
    EXPECT_EQ(read_ai_document_text(R"(["qalo.readable.v1","只有标题",[]])").title, "只有标题");
    // The first two have content after the document; the third has null where the section list
    // belongs.
    for (const std::string& bad : std::vector<std::string>{text + " {}", text + "x", R"({"schema_version":"a","title":"b","sections":null})"}) {
        EXPECT_THROW(read_ai_document_text(bad), JsonReadError) << bad;
    }
    // For a table, statements() yields its cells, here the single one.
    const auto cells = statements(document.sections[0].blocks[0]);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0]->text, "已完成");
}

}  // namespace
}  // namespace qalo
