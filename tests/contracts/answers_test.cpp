/*
 * Feeds model output, as JSON text, to the validators and checks the exact message of the first
 * rule each text breaks. Small builders assemble the text by joining strings, so a case can vary
 * one member or break the syntax on purpose; the shared evidence pack supplies the sources that
 * citations must match. Text that fails validation is not lost: the fallback functions wrap it in
 * a result marked as unverified. Quotes are held to one matcher for both answer types, and report
 * findings are read by a strict reader that throws instead of returning a message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/expert_organization.hpp"
#include "contracts/record_quote.hpp"
#include "contracts/report_finding.hpp"
#include "contracts/workbench_answer.hpp"
#include "knowledge/evidence_pack.hpp"

namespace qalo {
namespace {

// Shared by the workbench and expert rules. Scope 7 is the sole work an action may name, which is
// why the cases below use work 8 to go out of scope.
EvidencePack pack() {
    EvidencePack p;
    p.scope_ids = {7};
    // The two task:12 entries test lookup: the first one wins, so a quote found only in the second
    // is a mismatch. The note is stored as JSON with escaped quotation marks and a line break, and
    // the model_reading source may support an inference but not a fact.
    p.sources = {{"task:12", "task", 12, "评审会议安排在周五下午", "record"},
                 {"kol_note:1", "kol_note", 1, R"({"note":"他说：\"需要更多数据\"\n再议"})", "record"},
                 {"kol_material:3", "kol_material", 3, "模型读到的要点", "model_reading"},
                 {"task:12", "task", 12, "第二个同名来源", "record"}};
    return p;
}

// Inserts the quote without escaping it, so a case that needs a quotation mark or line break must
// pass it already escaped. The defaults form a valid citation of the first source.
std::string cite(const std::string& id = "task:12", const std::string& quote = "评审会议") {
    return R"({"source_id":")" + id + R"(","quote":")" + quote + R"("})";
}

std::string claim(const std::string& basis, const std::string& citations, const std::string& text = "会议在周五") {
    return R"({"text":")" + text + R"(","basis":")" + basis + R"(","citations":[)" + citations + "]}";
}

// The extra text goes in front of the claims and must bring its own trailing comma. The other two
// arguments are array contents without brackets, so an empty string gives an empty array.
std::string wb(const std::string& claims, const std::string& gaps = "", const std::string& extra = "") {
    return "{" + extra + R"("claims":[)" + claims + R"(],"gaps":[)" + gaps + "]}";
}

// The validator returns either the answer or an error text; folding success into "ok" lets the
// tables compare plain strings.
std::string check_wb(const std::string& text) {
    const auto r = validate_workbench_answer(text, pack());
    if (const auto* f = std::get_if<std::string>(&r)) return *f;
    return "ok";
}

TEST(WorkbenchAnswer, Rules) {
    const std::string format = "问答输出格式无效，未保存为成功回答";
    const std::string count = "每项结论需要 1–6 个可核对来源";
    const std::string fact = claim("fact", cite());
    std::string seven;
    // Seven valid citations, one above the limit. A suggestion may have none at all, yet the upper
    // limit still holds for it.
    for (int i = 0; i < 7; ++i) seven += (i ? "," : "") + cite();
    // Stops right after the content key. A case appends a claim and then closes block, blocks,
    // section, sections and document with }]}]} and a comma, which makes it usable as the extra
    // argument of wb.
    const std::string doc = R"("document":{"schema_version":"qalo.readable.v1","title":"t","sections":[{"title":"s","blocks":[{"type":"paragraph","content":)";
    // The pairs sit on both sides of each limit, such as 2000 and 2001 characters of text. Several
    // also fix the order of checks: the last one has an unknown source and a blank gap, and the
    // source is reported, so claims are checked before gaps. An answer needs at least one claim,
    // gap or document, and a null document does not count. A code fence around the JSON is
    // accepted, but trailing text is not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {wb(fact), "ok"},
        {wb("", "\"尚不清楚负责人\""), "ok"},
        {wb(""), "回答条目数量无效"},
        {wb("", "", R"("document":null,)"), "回答条目数量无效"},
        {wb("", "", doc + fact + "}]}]},"), "ok"},
        {wb("", "", doc + claim("fact", cite("kol_material:3", "要点")) + "}]}]},"), "模型解读须标为推断，不能作为原始事实"},
        {wb("", "", R"("document":{"schema_version":"v2","title":"t","sections":[]},)"), "模型输出版本无法读取"},
        {R"({"claims":[]})", format},
        {wb(fact, "", R"("summary":"x",)"), format},
        {R"({"claims":[],"claims":[],"gaps":["g"]})", format},
        {wb(fact) + " x", format},
        {"```json\n" + wb(fact) + "\n```", "ok"},
        {wb(claim("fact", cite(), std::string(2000, 'x'))), "ok"},
        {wb(claim("fact", cite(), std::string(2001, 'x'))), "内容为空或超过长度限制"},
        {wb(claim("fact", cite(), "  ")), "内容为空或超过长度限制"},
        {wb("", "\"" + std::string(501, 'g') + "\""), "内容为空或超过长度限制"},
        {wb(claim("Fact", cite())), "回答必须区分事实、推断、建议和待核实内容"},
        {wb(claim("suggestion", "")), "ok"},
        {wb(claim("inference", "")), count},
        {wb(claim("suggestion", seven)), count},
        {wb(claim("fact", cite("task:12", "评 "))), "来源引文长度无效"},
        {wb(claim("fact", cite("task:12", std::string(401, 'q')))), "来源引文长度无效"},
        {wb(claim("fact", cite("task:99"))), "引用了未提供的来源"},
        {wb(claim("fact", cite("task:12", "评审  会议"))), "引文与原始记录不匹配"},
        {wb(claim("fact", cite("task:12", "第二个同名"))), "引文与原始记录不匹配"},
        {wb(claim("fact", cite("kol_note:1", R"(他说：\"需要更多数据\"\n再议)"))), "ok"},
        {wb(claim("fact", cite("kol_material:3", "要点"))), "模型解读尚未核验，必须标记为推断"},
        {wb(claim("inference", cite("kol_material:3", "要点"))), "ok"},
        {wb(claim("fact", cite("task:99")), "\"  \""), "引用了未提供的来源"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(check_wb(text), expected) << text.substr(0, 160);
    // One byte over 2 MiB. The text is all spaces and would fail as JSON too, so getting the size
    // message shows that length is checked before parsing.
    EXPECT_EQ(check_wb(std::string(2'097'153, ' ')), "回答超过安全读取限制，请拆分问题后重试");
}

TEST(WorkbenchAnswer, FallbackKeepsRawText) {
    // The fences and trailing spaces are deliberate: the fallback must keep the text byte for
    // byte, without the fence removal that validation tolerates.
    const std::string raw = "```\n不是 JSON\n```  ";
    const Answer fallback = workbench_answer_or_fallback(raw, pack(), std::nullopt);
    ASSERT_EQ(fallback.claims.size(), 1u);
    EXPECT_EQ(fallback.claims[0].text, raw);
    EXPECT_EQ(fallback.claims[0].basis, "unknown");
    // The validator's message is embedded in the gap, so the reader learns why the answer was not
    // accepted as structured.
    EXPECT_EQ(fallback.gaps, std::vector<std::string>{"回答已保留，格式或依据需要核对：问答输出格式无效，未保存为成功回答。"
                                                      "上述内容未经验证，请勿直接视为已证实事实。"});
    const std::string good = wb(claim("fact", cite()));
    // A failure passed in from upstream forces the fallback even though the text itself is valid,
    // so the claim holds the entire JSON string.
    EXPECT_EQ(workbench_answer_or_fallback(good, pack(), "上游检查失败").claims[0].text, good);
    const Answer checked = workbench_answer_or_fallback(good, pack(), std::nullopt);
    // Writing the validated answer gives back the input exactly, which fixes the member order and
    // shows that an absent document is left out, not written as null.
    EXPECT_EQ(to_json(checked).dump(), good);
}

// A quote stands only on a record's own words: text values, never member names or
// JSON punctuation, and for a long record only the window it shows, header left out.
TEST(RecordQuote, OnlyTheRecordsShownWords) {
    // Holds quotation marks and a line break, so its JSON form differs from what a person would
    // quote. A matcher that searched the serialized text directly would miss it.
    const std::string note = "访谈记录：他说\"入组偏慢\"\n下周再议";
    const Json short_row = {{"id", 12}, {"title", "评审会议"}, {"content", note}, {"status", "next"}};
    Json long_row = short_row;
    // With 3000 characters on each side the row is too long to show whole. The title stays in the
    // row but falls outside the window, so it can no longer be quoted.
    long_row["content"] = std::string(3000, 'x') + note + std::string(3000, 'y');
    const std::string short_text = make_knowledge_source("task", short_row, "record", "").text;
    // The search term is what brings the window to the note in the middle; the quotes below need
    // the note to be shown.
    const std::string long_text = make_knowledge_source("task", long_row, "record", "入组偏慢").text;
    ASSERT_TRUE(long_text.starts_with("[节选 "));
    // Here the excerpt header is inside a text value of the record, not at the start of the source
    // text, and it must be left out in the same way.
    Json document = {{"id", 3}, {"excerpt", "[节选 0..10 / 900 字符；未展示部分不能据此推断]\n方案第二版"}};
    const std::string document_text = document.dump();
    const struct {
        const std::string* text;
        std::string quote;
        bool matches;
    } cases[] = {
        {&short_text, "评审会议", true},
        {&short_text, "他说\"入组偏慢\"\n下周", true},     // un-escaped, as the record holds it
        {&short_text, "\",\"", false},                      // punctuation
        {&short_text, "\"title\":\"评审", false},          // across a member name
        {&short_text, "title", false},                      // a member name
        {&short_text, "12", false},                         // a number
        {&short_text, "议\",\"id", false},                  // across two values
        {&long_text, "他说\"入组偏慢\"\n下周再议", true},  // a quotation mark and a line break in a long record
        {&long_text, "xxxx", true},
        {&long_text, "[节选", false},                        // the header
        {&long_text, "节选", false},
        {&long_text, "未展示部分", false},
        {&long_text, "评审会议", false},                     // outside the window
        {&document_text, "方案第二版", true},
        {&document_text, "节选 0..10", false},
        {&short_text, "——", false},                         // no letter or digit
        {&short_text, "\"\"", false},
    };
    // The quote is printed on failure because many cases share the same source text.
    for (const auto& c : cases) EXPECT_EQ(quote_matches(c.quote, *c.text), c.matches) << c.quote;

    // The drafts of an expert analysis are held to the same matcher.
    EvidencePack p;
    // The source id is built from the kind and the row's id, 12, giving the kol_note:12 that the
    // draft cites.
    p.sources.push_back(make_knowledge_source("kol_note", short_row, "user_record", ""));
    // Built with the JSON library, unlike cite(), because these quotes contain raw quotation marks
    // that have to be escaped for the draft to parse.
    const auto draft = [](const std::string& quote) {
        return Json{{"summary", "摘要"}, {"insights", Json::array()}, {"actions", Json::array()},
                    {"citations", {{{"source_id", "kol_note:12"}, {"quote", quote}}}}}
            .dump();
    };
    const auto fault = [&](const std::string& quote) {
        const auto r = validate_expert_organization_output(draft(quote), p);
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "ok";
    };
    EXPECT_EQ(fault("入组偏慢"), "ok");
    EXPECT_EQ(fault("\",\""), "引文与原始记录不匹配");
    EXPECT_EQ(fault("content"), "引文与原始记录不匹配");
    // One character is too short even though it takes three bytes in UTF-8, so the lower limit
    // counts characters.
    EXPECT_EQ(fault("他"), "来源引文长度无效");
    EXPECT_EQ(fault(std::string(401, 'x')), "来源引文长度无效");
}

// The caller's fields land after the fixed ones. Passing a member that is already present, such as
// kind, therefore makes a duplicate and a format error; cases that need another kind or work_id
// spell out the whole action.
std::string action(const std::string& fields) {
    return R"({"enabled":true,"kind":"task","title":"跟进","work_id":null,"notes":"","waiting_for":"",)" + fields +
           R"(,"citations":[)" + cite() + "]}";
}

// Insights and actions are array contents without brackets. The citations default to a valid one
// because the top level needs at least one even when both lists are empty.
std::string kol(const std::string& insights, const std::string& actions, const std::string& citations = cite(),
                const std::string& summary = "摘要") {
    return R"({"summary":")" + summary + R"(","insights":[)" + insights + R"(],"actions":[)" + actions +
           R"(],"citations":[)" + citations + "]}";
}

// The categories argument is raw JSON and brings its own brackets, so a case can pass an empty
// array. The implication and next question stay empty throughout, which the accepted cases show to
// be allowed.
std::string insight(const std::string& title, const std::string& categories, const std::string& uncertainty,
                    const std::string& citation = cite()) {
    return R"({"title":")" + title + R"(","categories":)" + categories +
           R"(,"observation":"记录","implication":"","uncertainty":")" + uncertainty +
           R"(","next_question":"","citations":[)" + citation + "]}";
}

std::string check_kol(const std::string& text) {
    const auto r = validate_expert_organization_output(text, pack());
    if (const auto* f = std::get_if<std::string>(&r)) return *f;
    return "ok";
}

TEST(ExpertOrganization, Rules) {
    const std::string format = "专家整理输出格式无效";
    const std::string length = "内容为空或超过长度限制";
    const std::string time = "请检查动作时间和依据";
    // The consistent form for an action without a time: a null time goes with the unknown basis.
    // It has no trailing comma, so the citations that follow must supply one.
    const std::string unknown = R"("at":null,"time_basis":"unknown","time_reason":"")";
    // Category length is counted in bytes: 256 ASCII letters pass, while 86 three-byte characters
    // make 258 and fail. A time must be a plain integer from 946684800 to 4102444799 inclusive, so
    // 1e9 is a format error although its value is in range. Missing work_id or at is accepted,
    // missing notes is not. A calendar entry needs a time only while enabled. The last case breaks
    // the title, scope and citation rules together and must report the title.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kol("", ""), "ok"},
        {kol("", "", ""), "每项结论需要 1–6 个可核对来源"},
        {R"({"summary":"s","insights":[],"actions":[]})", format},
        {kol("", R"({"enabled":true,"kind":"task","title":"t","waiting_for":"","time_basis":"unknown","time_reason":"","citations":[]})"),
         format},
        {kol("", R"({"enabled":true,"kind":"task","title":"t","notes":"","waiting_for":"","time_basis":"unknown","time_reason":"","citations":[)" + cite() + "]}"),
         "ok"},
        {kol("", action(R"("at":null,"time_basis":"unknown","time_reason":"","extra":1)")), format},
        {kol("", R"({"enabled":"true","kind":"task","title":"t","notes":"","waiting_for":"","time_basis":"unknown","time_reason":"","citations":[]})"),
         format},
        {kol("", action(R"("at":1e9,"time_basis":"explicit","time_reason":"")")), format},
        {kol("", "", cite(), std::string(2500, 's')), "ok"},
        {kol("", "", cite(), std::string(2501, 's')), length},
        {kol(insight(std::string(200, 't'), "[\"新主题\"]", ""), ""), "ok"},
        {kol(insight(std::string(201, 't'), "[\"a\"]", ""), ""), length},
        {kol(insight("t", "[\"" + std::string(256, 'x') + "\"]", ""), ""), "ok"},
        {kol(insight("t", "[]", ""), ""), "洞察需要原始观察及有效分类"},
        {kol(insight("t", "[\"" + [] { std::string s; for (int i = 0; i < 86; ++i) s += "类"; return s; }() + "\"]", ""), ""),
         "洞察需要原始观察及有效分类"},
        {kol(insight("t", "[\"a\"]", "", cite("kol_material:3", "要点")), ""), "资料模型解读需要明确说明待核实之处"},
        {kol(insight("t", "[\"a\"]", "待核实原文", cite("kol_material:3", "要点")), ""), "ok"},
        {kol("", action(R"("kind":"Task",)" + unknown)), format},
        {kol("", R"({"enabled":true,"kind":"Task","title":"t","work_id":null,"notes":"","waiting_for":"",)" + unknown + R"(,"citations":[]})"),
         "后续动作类型无效"},
        {kol("", R"({"enabled":true,"kind":"calendar","title":"t","work_id":null,"notes":"","waiting_for":"",)" + unknown + R"(,"citations":[]})"),
         "加入日历需要明确时间；时间未知可改为任务"},
        {kol("", R"({"enabled":false,"kind":"calendar","title":"t","work_id":null,"notes":"","waiting_for":"",)" + unknown + R"(,"citations":[)" + cite() + "]}"),
         "ok"},
        {kol("", action(R"("at":null,"time_basis":"guess","time_reason":"")")), "时间依据无效"},
        {kol("", action(R"("at":946684799,"time_basis":"explicit","time_reason":"")")), time},
        {kol("", action(R"("at":946684800,"time_basis":"explicit","time_reason":"")")), "ok"},
        {kol("", action(R"("at":4102444799,"time_basis":"explicit","time_reason":"")")), "ok"},
        {kol("", action(R"("at":4102444800,"time_basis":"explicit","time_reason":"")")), time},
        {kol("", action(R"("at":1000000000,"time_basis":"unknown","time_reason":"")")), time},
        {kol("", action(R"("at":1000000000,"time_basis":"inferred","time_reason":"  ")")), "推算时间需要说明依据"},
        {kol("", action(R"("at":null,"time_basis":"inferred","time_reason":"x")")), "缺少时间时应标记为未安排"},
        {kol("", R"({"enabled":true,"kind":"task","title":"跟进","work_id":8,"notes":"","waiting_for":"",)" + unknown + R"(,"citations":[)" + cite() + "]}"),
         "动作超出当前项目范围"},
        {kol("", R"({"enabled":true,"kind":"task","title":" ","work_id":8,"notes":"","waiting_for":"",)" + unknown + R"(,"citations":[]})"),
         length},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(check_kol(text), expected) << text.substr(0, 200);
    EvidencePack open = pack();
    // Without scope ids there is no project limit, so the same work 8 that is refused above is now
    // accepted. The citation is valid, leaving scope as the only difference.
    open.scope_ids.clear();
    const std::string outside = kol("", R"({"enabled":true,"kind":"task","title":"跟进","work_id":8,"notes":"","waiting_for":"",)" +
                                            unknown + R"(,"citations":[)" + cite() + "]}");
    EXPECT_TRUE(std::holds_alternative<KolOutput>(validate_expert_organization_output(outside, open)));
}

TEST(ExpertOrganization, FallbackAndWriter) {
    const KolOutput fallback = expert_organization_output_or_fallback("", pack(), std::nullopt);
    // The raw answer is empty, so the summary ends at the line breaks that would otherwise
    // separate the notice from the model's text.
    EXPECT_EQ(fallback.summary, "回答已保留，待核对：专家整理输出格式无效。以下为模型原始回答，尚未转成可确认的洞察或安排。\n\n");
    EXPECT_TRUE(fallback.insights.empty() && fallback.actions.empty() && fallback.citations.empty());
    const std::string text = kol("", R"({"enabled":true,"kind":"task","title":"t","notes":"","waiting_for":"","time_basis":"unknown","time_reason":"","citations":[)" + cite() + "]}");
    const auto out = std::get<KolOutput>(validate_expert_organization_output(text, pack()));
    // The input leaves out work_id and at; the writer adds both as null and always in this order,
    // so readers of the output need not handle a missing member.
    EXPECT_EQ(to_json(out)["actions"][0].dump(),
              R"({"enabled":true,"kind":"task","title":"t","work_id":null,"notes":"","waiting_for":"","at":null,)"
              R"("time_basis":"unknown","time_reason":"","citations":[{"source_id":"task:12","quote":"评审会议"}]})");
}

TEST(ReportFinding, ReadAndWrite) {
    // Has no outer braces so that each case can append members. The references mix an object, a
    // string and a number to show that they are kept as given and not checked for shape.
    const std::string base = R"("category":"progress","headline":"h","change":"c","impact":"","next_action":"","certainty":"observed","horizon":"period","evidence_refs":[{"source_type":"task","entity_id":1},"x",3])";
    // The parsed document is destroyed when the lambda returns, so the finding must own everything
    // it took from it.
    const auto read = [](const std::string& text) {
        const JsonDocument doc = read_outside_json(text);
        return read_finding(doc.root(), &doc);
    };
    const Finding f = read("{" + base + "}");
    EXPECT_FALSE(f.project_id);
    // Members come out in alphabetical order whatever the input order was, but the reference
    // object keeps source_type ahead of entity_id as it was written. The missing project_id is
    // written as null.
    EXPECT_EQ(to_json(f).dump(),
              R"({"category":"progress","certainty":"observed","change":"c","evidence_refs":[{"source_type":"task","entity_id":1},"x",3],"headline":"h","horizon":"period","impact":"","next_action":"","project_id":null})");
    // The reader checks only that the id is an integer, not that it is positive.
    EXPECT_EQ(read("{" + base + R"(,"project_id":-4})").project_id, -4);
    // A finding may also come as an array with one position per field, nine in all. The last bad
    // case has only eight and is refused, so no position may be left out.
    EXPECT_EQ(read(R"(["next",null,"h","c","","","unknown","next",[]])").category, "next");
    // Each text differs from a readable finding in one respect. Member names are case-sensitive,
    // unknown or repeated members are refused even when both values are null, and 12.0 or 1e3 do
    // not pass as integers despite having whole values. Text fields may be empty but not null.
    for (const std::string& bad : std::vector<std::string>{"{" + base + R"(,"title":"t"})", "{" + base + R"(,"Change":"c"})",
                                  "{" + base + R"(,"change":"again"})", "{" + base + R"(,"project_id":12.0})",
                                  "{" + base + R"(,"project_id":1e3})", "{" + base + R"(,"project_id":"12"})",
                                  "{" + base + R"(,"project_id":null,"project_id":null})",
                                  std::string(R"({"category":"c","headline":"h","change":"c","impact":null,"next_action":"","certainty":"","horizon":"","evidence_refs":[]})"),
                                  std::string(R"({"category":"c","headline":"h","change":"c","impact":"","next_action":"","certainty":"","horizon":"","evidence_refs":{}})"),
                                  std::string(R"(["next",null,"h","c","","","unknown","next"])")}) {
        EXPECT_THROW(read(bad), JsonReadError) << bad;
    }
}

}  // namespace
}  // namespace qalo
