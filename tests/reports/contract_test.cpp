/*
 * Checks how a model's raw JSON answer becomes either a rendered report or a Refusal, and how a
 * refused answer is still kept. One shared input supplies the sources and the project that answers
 * may cite, and small builders turn a valid finding plus overrides into raw text. The first two
 * tests pin refusal messages and codes, the third pins the rendered text with its structured and
 * evidence JSON, and the last covers the fallback output made from a Refusal. No test depends on
 * another.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reports/contract.hpp"
#include "reports/inputs.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

// The period is half-open: a record stamped 1,000,000 is inside it, one stamped 1,604,800 is not.
// The cases below lean on both edges.
constexpr std::int64_t start = 1'000'000, end = start + 604'800;

// Task 1 is stamped at the start and task 2 at the end, while weekly report 70 runs from 913,600
// to 1,086,400 and so overlaps the period without lying inside it. Task 5 and project 8 are
// absent, which the cases for unknown evidence and projects rely on. Changing an id or a time here
// changes what those cases prove.
ReportInput input() {
    ReportInput in;
    in.kind = "monthly";
    in.period_start = start;
    in.period_end = end;
    in.analysis.locale = "zh-CN";
    in.analysis.source_refs = {{"task", 1, std::nullopt, std::nullopt, std::nullopt, start},
                               {"task", 2, std::nullopt, std::nullopt, std::nullopt, end},
                               {"file_change", 3, std::nullopt, std::nullopt, std::nullopt, start + 5},
                               {"document", 4, std::nullopt, std::nullopt, "h4", start + 5}};
    in.weekly_reports = {{70, start - 86'400, start + 86'400, "周报"}};
    in.project_catalog = {Json{{"id", 9}, {"status", "active"}, {"title", "真实世界研究"}}};
    in.source_counts = Json{{"period_changes_omitted", 0}};
    return in;
}

// A citation carries a type and an id and nothing else; the timestamps come from the input's
// source_refs.
Json ref(const char* type, std::int64_t id) { return Json{{"source_type", type}, {"entity_id", id}}; }

// Starts from a finding that passes the checks and replaces the keys given in changes, so a case
// fails for the field it names. A key that the base lacks would be added.
Json finding(Json changes = Json::object()) {
    Json f{{"category", "progress"}, {"project_id", 9},          {"headline", "入组完成"},
           {"change", "入组 40 例"},  {"impact", ""},            {"next_action", ""},
           {"certainty", "observed"}, {"horizon", "period"},    {"evidence_refs", Json::array({ref("task", 1)})}};
    for (auto& [key, value] : changes.items()) f[key] = value;
    return f;
}

// An empty vector gives a well-formed answer with no entries, which is a different fault from a
// malformed answer.
std::string answer(std::vector<Json> findings) { return Json{{"items", findings}}.dump(); }

// Folds both outcomes into one string, so a table row can expect either a refusal message or the
// word accepted.
std::string rejection(const std::string& raw) {
    auto checked = validate_and_render_report(input(), raw);
    if (auto* refused = std::get_if<Refusal>(&checked)) return refused->message();
    return "accepted";
}

// The first fault found decides the message. The oversized case shows the order: its text is
// nothing but spaces, which is no JSON either, yet the size message comes back, so the cap is
// tested before the shape.
TEST(ReportContract, AnswersAreRefusedByTheFirstFailedCheck) {
    // The result is still valid JSON, but a key outside the agreed set is refused and not ignored.
    Json extra = finding();
    extra["title"] = "x";
    // Several rows sit on either side of a limit. A headline of 100 characters passes and one of
    // 101 fails. Task 2, stamped 1,604,800, cannot support progress in the period, while weekly
    // report 70 can because it overlaps. File changes alone do not prove a result, but a document
    // with a task does. Headlines are compared without regard to case or outer spaces, so "Ab" and
    // " ab " clash under project 9, while "Ab" with no project stays separate.
    const struct {
        const char* name;
        std::string raw;
        const char* message;
    } cases[] = {
        {"fenced with a language tag", "```json\n" + answer({finding()}) + "\n```", "accepted"},
        {"prose before the object", "如下：" + answer({finding()}), "回答不是约定格式的报告"},
        {"an extra finding key", answer({extra}), "回答不是约定格式的报告"},
        {"a string project id", answer({finding({{"project_id", "9"}})}), "回答不是约定格式的报告"},
        {"no items", answer({}), "报告未返回可供阅读的条目"},
        {"certainty in capitals", answer({finding({{"certainty", "Observed"}})}), "报告分类、事实判断或时间范围无效"},
        {"a headline of 100 characters", answer({finding({{"headline", std::string(100, 'a')}})}), "accepted"},
        {"a headline of 101 characters", answer({finding({{"headline", std::string(101, 'a')}})}),
         "报告含内部字段或空白/超出安全限制的内容"},
        {"a blank headline", answer({finding({{"headline", "   "}})}), "报告含内部字段或空白/超出安全限制的内容"},
        {"a field name in any case", answer({finding({{"change", "见 Source_Type"}})}),
         "报告含内部字段或空白/超出安全限制的内容"},
        {"JSON in the next action", answer({finding({{"next_action", "{\"a\":1}"}})}),
         "报告含内部字段或空白/超出安全限制的内容"},
        {"an unknown project", answer({finding({{"project_id", 8}})}), "报告引用了未知项目"},
        {"evidence not given", answer({finding({{"evidence_refs", {ref("task", 5)}}})}), "报告引用了输入中不存在的证据"},
        {"no evidence outside coverage", answer({finding({{"evidence_refs", Json::array()}})}),
         "每条报告结论须提供真实来源；缺乏资料只能说明范围"},
        {"coverage without evidence",
         answer({finding({{"category", "coverage"}, {"certainty", "unknown"}, {"evidence_refs", Json::array()}})}),
         "accepted"},
        {"a timestamp at the exclusive end", answer({finding({{"evidence_refs", {ref("task", 2)}}})}),
         "本期进展必须有周期内的证据；当前快照请标记 current"},
        {"an overlapping weekly report", answer({finding({{"evidence_refs", {ref("weekly_report", 70)}}})}), "accepted"},
        {"a result on file changes only",
         answer({finding({{"category", "result"}, {"evidence_refs", {ref("file_change", 3)}}})}),
         "文件变化不能单独证明工作成果"},
        {"a result on a document and a task",
         answer({finding({{"category", "result"}, {"evidence_refs", {ref("document", 4), ref("task", 1)}}})}),
         "accepted"},
        {"the same headline in other case and spacing", answer({finding({{"headline", "Ab"}}), finding({{"headline", " ab "}})}),
         "报告重复描述同一结论，请合并"},
        {"the same headline without a project",
         answer({finding({{"headline", "Ab"}}), finding({{"headline", "Ab"}, {"project_id", nullptr}})}), "accepted"},
        {"over 2 MiB", std::string(report_answer_byte_cap + 1, ' '), "报告超过安全读取限制，请按阶段分别生成"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection(c.raw), c.message) << c.name;
}

// The kept report's notice names its fault by code, so the page words it in either language.
TEST(ReportContract, RejectionsCarryTheirCodes) {
    // The four faults arise at different points: the shape of the answer, an empty list, the
    // lookup in the project catalog and the size cap.
    const struct {
        std::string raw;
        const char* code;
    } cases[] = {
        {"如下：" + answer({finding()}), "reports.answer_shape_invalid"},
        {answer({}), "reports.no_entries"},
        {answer({finding({{"project_id", 8}})}), "reports.unknown_project"},
        {std::string(report_answer_byte_cap + 1, ' '), "reports.answer_too_large"},
    };
    for (const auto& c : cases) {
        auto checked = validate_and_render_report(input(), c.raw);
        // Has to stop the test on failure, since std::get on the wrong alternative throws
        // bad_variant_access.
        ASSERT_TRUE(std::holds_alternative<Refusal>(checked)) << c.code;
        EXPECT_EQ(std::get<Refusal>(checked).code(), c.code);
        EXPECT_TRUE(std::get<Refusal>(checked).params().empty()) << c.code;
    }
}

TEST(ReportContract, RendersNumberedFindingsWithTheirSourcesOnce) {
    ReportInput in = input();
    // This count of left-out records adds the closing scope note as entry 4 and reappears under
    // coverage_notes in the evidence.
    in.analysis.truncated["activity"] = 3;
    // The findings exercise the label choices. The first has a blank impact, so its impact line is
    // left out. The second is inferred and looks to the next period, which gives the 推测 mark and
    // the 下期建议 label. The third is coverage of unknown certainty without a project, which gives
    // 工作回顾 and the 资料不足 mark.
    const std::string raw = answer({finding({{"impact", "   "}}),
                                    finding({{"headline", "补充材料"}, {"project_id", nullptr}, {"category", "temporary"},
                                             {"certainty", "inferred"}, {"horizon", "next"}, {"impact", "省一周"},
                                             {"next_action", "周三前提交"}}),
                                    finding({{"headline", "资料"}, {"project_id", nullptr}, {"category", "coverage"},
                                             {"certainty", "unknown"}, {"evidence_refs", Json::array()}})});
    auto checked = validate_and_render_report(in, raw);
    ASSERT_TRUE(std::holds_alternative<RenderedReport>(checked)) << std::get<Refusal>(checked).message();
    const RenderedReport& r = std::get<RenderedReport>(checked);
    EXPECT_EQ(r.content,
              "1. 真实世界研究｜入组完成\n   本期进展：入组 40 例\n\n"
              "2. 独立事项｜补充材料〔推测，待核实〕\n   下期建议：入组 40 例\n   工作影响：省一周\n   下一步：周三前提交\n\n"
              "3. 工作回顾｜资料〔资料不足〕\n   本期进展：入组 40 例\n\n"
              "4. 范围说明：部分记录或文件正文超出本次输入范围；未提及的工作不能据此认定没有进展。");
    EXPECT_EQ(r.structured.dump().substr(0, 10), R"({"items":[)");
    // A finding without a project keeps an explicit null here; the heading text used in the
    // content is not written back.
    EXPECT_EQ(r.structured["items"][2]["project_id"], nullptr);
    ASSERT_EQ(r.evidence["sources"].size(), 1u) << "two findings cite one source";
    // The answer's citation has no timestamp, so this value was filled in from the input.
    EXPECT_EQ(r.evidence["sources"][0]["timestamp"], start);
    EXPECT_EQ(r.evidence["coverage_notes"], Json({{"activity", 3}}));
}

TEST(ReportContract, TheFallbackKeepsTheAnswerOnceWithinTheCap) {
    const RenderedReport small =
        report_fallback_output("原始回答", Refusal("reports.no_entries", "报告未返回可供阅读的条目"));
    const std::string notice = "回答已保留，报告格式或依据待核对：报告未返回可供阅读的条目。以下为模型原始回答，尚未核实。";
    EXPECT_EQ(small.content, notice + "\n\n原始回答");
    // The notice has a code of its own, and the refusal's code travels with it as the cause
    // parameter. The refusal's message serves as the one warning.
    EXPECT_EQ(small.structured,
              Json::parse(R"({"items":[],"review_required":true,"version":"report-spec-v2","warnings":["报告未返回可供阅读的条目"],)"
                          R"("notice":{"code":"reports.kept_unchecked","params":{"cause":"reports.no_entries"},"text":")" +
                          notice + R"("}})"));

    // The text is cap - 1 bytes of 'a' plus two characters of three UTF-8 bytes each, cap + 5 in
    // total. A plain cut at the cap would leave one byte of 中, so the cut must step back to the
    // last 'a'.
    std::string huge(report_answer_byte_cap - 1, 'a');
    huge += "中文";  // the cap falls inside the first character
    const RenderedReport cut = report_fallback_output(huge, Refusal("reports.no_entries", "r"));
    EXPECT_TRUE(cut.content.ends_with(std::string(10, 'a'))) << "no character is split";
    // The 200 spare bytes leave room for the notice and the blank line in front of the answer.
    EXPECT_LT(cut.content.size(), report_answer_byte_cap + 200);
    // The structured JSON must not hold a second copy of the answer.
    EXPECT_EQ(cut.structured.dump().find("aaaa"), std::string::npos);
}

}  // namespace
}  // namespace qalo
