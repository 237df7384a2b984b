/*
 * Feeds hand-built model answers to the validation code and compares the resulting fault or
 * warning texts. The case table drives validate_model_proposals, where one proposal either passes
 * or turns the answer into a single fault string. The later tests drive validate_analysis_answer,
 * which keeps the valid proposals of an answer and turns the others into numbered warnings. Both
 * start from global_snapshot, whose ids the proposals cite, so changing an id there changes what
 * many expectations mean. The Chinese texts are compared literally, so rewording one in the
 * validator breaks its test here.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/proposal_validation.hpp"
#include "secretary/field_evidence.hpp"
#include "analysis/snapshot.hpp"

namespace qalo {
namespace {

AnalysisSourceRef ref(const std::string& type, std::int64_t id) {
    AnalysisSourceRef r;
    r.source_type = type;
    r.entity_id = id;
    return r;
}

// A global snapshot: task 11 of work 7 in the brief, inbox item 5, a document.
AnalysisSnapshot global_snapshot() {
    AnalysisSnapshot s;
    s.task_kind = "global_analysis";
    s.locale = "zh-CN";
    BriefFact task;
    task.type = "task_open";
    task.entity_id = 11;
    task.work_id = 7;
    task.title = "写报告";
    // This fact is what ties task 11 to work 7; the ownership faults for task_open #11 rest on its
    // work_id.
    s.brief.tasks_open.push_back(task);
    s.project_catalog = {Json{{"id", 7}, {"revision", 3}}};
    // Citations must match an entry here: document 99 is listed, while
    // contract_fault_passes_through cites document 100 and is refused.
    s.source_refs = {ref("task_open", 11), ref("inbox", 5), ref("document", 99), ref("work", 7)};
    return s;
}

Json proposal(const std::string& kind, const std::string& operation, Json extra = Json::object()) {
    Json p = {{"kind", kind}, {"operation", operation}, {"title", kind + " 建议"}, {"payload", Json::object()}};
    // Written last, so an extra member replaces the default of the same key. A given payload
    // replaces the empty one whole; nothing is merged.
    for (auto& [key, value] : extra.items()) p[key] = value;
    return p;
}

Json cites(const std::string& type, std::int64_t id) {
    // Json::array keeps the single citation inside a list: cites("inbox", 5) gives
    // [{"entity_id":5,"source_type":"inbox"}].
    return Json::array({{{"source_type", type}, {"entity_id", id}}});
}

std::string answer(const std::vector<Json>& proposals) {
    Json a = {{"summary", "摘要"}, {"proposals", proposals}};
    return a.dump();
}

// One row of the table: focus adjusts a fresh snapshot before validation, and fault must equal the
// returned text in full.
struct Case {
    const char* name;
    std::function<void(AnalysisSnapshot&)> focus;  // none: the global snapshot as it is
    Json proposal;
    std::string fault;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then print the case name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A ticket in the snapshot is what makes a source mandatory for an independent item: the same bare
// task is refused with it and accepted without it.
void with_tickets(AnalysisSnapshot& s) { s.round_tickets.push_back(RoundTicket{"work:7", 1, "f"}); }
// The capture context assigns inbox item 5 to work 7, so a task citing it with work_id 8 is
// refused and one with work_id 7 passes.
void focus_inbox(AnalysisSnapshot& s) { s.focused_inbox = Json{{"id", 5}, {"capture_context", {{"work_id", 7}}}}; }
// Switches the run to a draft of work 42 with task 12 as its only listed task. Updating target 12
// passes, 13 does not.
void focus_work(AnalysisSnapshot& s) {
    s.task_kind = "work_draft";
    s.focused_work = Json{{"work", {{"id", 42}}}, {"tasks", {{{"id", 12}}}}};
}

// Must stay above the table: cases copies this string during initialization, which follows
// definition order within a source file.
const std::string owned = "来源 task_open #11 已归入项目 #7；请沿用该项目，勿创建独立事项";

// Rows mostly come in pairs that differ in one member, so a failure points at one rule. For
// example, a task citing task_open #11 passes with work_id 7 and gets the owned text without it,
// while an inbox proposal with the same citation passes without any work_id.
const Case cases[] = {
    {"task_of_the_owning_work", nullptr, proposal("task", "create", {{"work_id", 7}, {"source_refs", cites("task_open", 11)}}), ""},
    {"task_without_the_owning_work", nullptr, proposal("task", "create", {{"source_refs", cites("task_open", 11)}}), owned},
    {"new_work_on_an_owned_record", nullptr, proposal("work", "create", {{"source_refs", cites("task_open", 11)}}), owned},
    {"work_update_of_the_owner", nullptr,
     proposal("work", "update", {{"target_id", 7}, {"source_refs", cites("task_open", 11)}}), ""},
    {"inbox_proposal_ignores_ownership", nullptr, proposal("inbox", "create", {{"source_refs", cites("task_open", 11)}}), ""},
    {"inbox_capture_owned_by_its_work", focus_inbox,
     proposal("task", "create", {{"work_id", 8}, {"source_refs", cites("inbox", 5)}}),
     "来源 inbox #5 已归入项目 #7；请沿用该项目，勿创建独立事项"},
    {"independent_item_without_sources", with_tickets, proposal("task", "create"),
     "独立事项建议缺少可核验的来源，请引用当前资料或收件箱记录"},
    {"independent_item_without_tickets", nullptr, proposal("task", "create"), ""},
    {"focused_inbox_not_cited", focus_inbox, proposal("task", "create", {{"source_refs", cites("document", 99)}}),
     "收件箱整理建议缺少当前事项来源"},
    {"focused_inbox_cited", focus_inbox,
     proposal("task", "create", {{"work_id", 7}, {"source_refs", cites("inbox", 5)}}), ""},
    {"draft_task_of_the_work", focus_work, proposal("task", "create", {{"work_id", 42}}), ""},
    {"draft_task_without_work", focus_work, proposal("task", "create"), "项目细项缺少正确的 work_id"},
    {"draft_update_of_a_listed_task", focus_work, proposal("task", "update", {{"work_id", 42}, {"target_id", 12}}), ""},
    {"draft_update_of_an_unlisted_task", focus_work, proposal("task", "update", {{"work_id", 42}, {"target_id", 13}}),
     "项目整理尝试更新不属于当前项目的细项"},
    {"draft_update_of_inbox", focus_work, proposal("inbox", "update", {{"target_id", 5}}),
     "项目整理尝试更新不属于当前项目的细项"},
    {"draft_new_work", focus_work, proposal("work", "create"), "项目整理建议越出所选项目范围"},
    {"draft_insight_checks_its_expert_first", focus_work, proposal("kol_insight", "create"), "专家未出现在本次资料中，请先澄清身份"},
    {"field_evidence_fault_passes_through", nullptr, proposal("task", "create", {{"payload", {{"priority", "high"}}}}),
     "字段 priority 缺少可核验依据；请补充 field_evidence 或省略该字段"},
    {"contract_fault_passes_through", nullptr, proposal("task", "create", {{"source_refs", cites("document", 100)}}),
     "AI 建议引用了不存在的 source_ref"},
};

class ProposalValidation : public ::testing::TestWithParam<Case> {};

TEST_P(ProposalValidation, AcceptsOrRejectsTheWholeAnswer) {
    const Case& c = GetParam();
    // Built anew for each case, so what one focus function changes cannot reach the next case.
    AnalysisSnapshot s = global_snapshot();
    if (c.focus) c.focus(s);
    Json p = c.proposal;
    // Expert 1 is nowhere in the snapshot, so the expected fault concerns the expert, even though
    // the run is a work draft.
    if (p["kind"] == "kol_insight") p["payload"] = {{"expert_id", 1}, {"observation", "o"}, {"categories", Json::array({"方法"})}};
    // Created after focus has run, so the evidence is taken from the snapshot in its final state.
    const ProposalEvidence evidence(s);
    const auto result = validate_model_proposals(evidence, s.task_kind, answer({p}));
    // get_if gives null when the result holds proposals instead of a fault; that becomes the empty
    // string, which the table uses for accepted.
    const auto* fault = std::get_if<std::string>(&result);
    EXPECT_EQ(fault ? *fault : "", c.fault);
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Checks, ProposalValidation, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer arrives inside a Markdown code fence and names only target 11, so both the unwrapping
// and the filling in of work_id are exercised.
TEST(AnalysisAnswer, AValidAnswerComesBackAsTheChecksChangedIt) {
    const AnalysisSnapshot s = global_snapshot();
    const ValidatedAnswer v = validate_analysis_answer(
        s, "```json\n" + answer({proposal("task", "update", {{"target_id", 11}, {"payload", {{"notes", nullptr}}}})}) + "\n```");
    EXPECT_TRUE(v.warnings.empty());
    EXPECT_EQ(v.summary, "摘要");
    ASSERT_EQ(v.proposals.size(), 1u);
    EXPECT_EQ(v.proposals[0].work_id, 7);  // taken from the task in the snapshot
    EXPECT_EQ(v.proposals[0].payload, Json::object());  // the null member dropped
}

TEST(AnalysisAnswer, APartlyWrongAnswerKeepsItsValidProposalsAndListsTheOthers) {
    const AnalysisSnapshot s = global_snapshot();
    Json untitled = proposal("task", "create");
    untitled.erase("title");
    Json orphan = proposal("task", "create", {{"source_refs", cites("task_open", 11)}});
    orphan["title"] = "孤立任务";
    const Json good = proposal("task", "create", {{"work_id", 7}, {"source_refs", cites("task_open", 11)}});
    // Warnings number proposals by their position in the answer, starting at 1: orphan is 2 and
    // untitled is 3, while both copies of good survive.
    const ValidatedAnswer v = validate_analysis_answer(s, answer({good, orphan, untitled, good}));
    ASSERT_EQ(v.proposals.size(), 2u);
    EXPECT_EQ(v.proposals[0].work_id, 7);
    EXPECT_EQ(v.summary, "摘要");
    ASSERT_EQ(v.warnings.size(), 3u);
    // rfind with position 0 is a prefix test, leaving the parser's detail after it open. The
    // general warning names the structural fault of the third proposal, not the ownership fault of
    // the second.
    EXPECT_EQ(v.warnings[0].text.rfind("回答已保留，以下内容需要核对：AI JSON 字段结构无效", 0), 0u) << v.warnings[0].text;
    EXPECT_EQ(v.warnings[1].text, fmt::format("第 2 条「孤立任务」：{}；原文保留，未生成可直接确认的变更。", owned));
    EXPECT_EQ(v.warnings[2].text.rfind("第 3 条「未命名建议」：AI JSON 字段结构无效", 0), 0u) << v.warnings[2].text;
}

TEST(AnalysisAnswer, OnlyTheFirstFiftyOfALongAnswerAreChecked) {
    const AnalysisSnapshot s = global_snapshot();
    std::vector<Json> many(60, proposal("inbox", "create"));
    // Index 2 is the third proposal, hence 第 3 条 below. Of the 50 checked, this one fails and 49
    // remain; the 10 beyond the limit share one closing warning.
    many[2]["kind"] = "unknown";
    const ValidatedAnswer v = validate_analysis_answer(s, answer(many));
    EXPECT_EQ(v.proposals.size(), 49u);
    ASSERT_EQ(v.warnings.size(), 3u);
    EXPECT_EQ(v.warnings[0].text, "回答已保留，以下内容需要核对：AI 建议数量超过上限");
    EXPECT_EQ(v.warnings[1].text, "第 3 条「inbox 建议」：AI 建议 kind 不受支持；原文保留，未生成可直接确认的变更。");
    EXPECT_EQ(v.warnings[2].text, "超过 50 条的建议保留在完整回答中，请分批核对。");
}

// The model is told which field lacks evidence and what to add; the user reads the field
// by its name in the view, without the instruction.
TEST(AnalysisAnswer, AFieldWithoutEvidenceIsNamedForTheUser) {
    const AnalysisSnapshot s = global_snapshot();
    Json urgent = proposal("task", "create", {{"payload", {{"priority", "high"}}}});
    urgent["title"] = "加急";
    const ValidatedAnswer v = validate_analysis_answer(s, answer({urgent}));
    ASSERT_EQ(v.warnings.size(), 2u);
    EXPECT_EQ(v.warnings[0].text, "回答已保留，以下内容需要核对：“优先级”缺少可核验依据");
    EXPECT_EQ(v.warnings[1].text, "第 1 条「加急」：“优先级”缺少可核验依据；原文保留，未生成可直接确认的变更。");
    // The page words both by code, the field by its own label.
    EXPECT_EQ(v.warnings[0].coded, (Json{{"code", "analysis.field_evidence_missing"},
                                         {"params", {{"field", "priority"}}},
                                         {"text", v.warnings[0].text}}));
    EXPECT_EQ(v.warnings[1].coded["code"], "analysis.proposal_field_evidence_missing");
    // Parameters are strings throughout, the index included: "1", not 1.
    EXPECT_EQ(v.warnings[1].coded["params"], (Json{{"index", "1"}, {"title", "加急"}, {"field", "priority"}}));
    // The field name is swapped for its label and the instruction after the semicolon is cut off.
    // A fault that names no field, as in the next check, comes back unchanged.
    EXPECT_EQ(evidence_fault_for_user("字段 due_at 的值缺少明确依据；请保留未知或提出待确认问题"), "“截止时间”的值缺少明确依据");
    EXPECT_EQ(evidence_fault_for_user("字段依据缺少 snapshot_path"), "字段依据缺少 snapshot_path");
}

// Unstructured text is not an error to the caller: it yields no summary, no proposals and a single
// general warning.
TEST(AnalysisAnswer, ProseIsOneWarningAndNoProposal) {
    const ValidatedAnswer v = validate_analysis_answer(global_snapshot(), "今天没有需要整理的事项。");
    EXPECT_TRUE(v.proposals.empty());
    EXPECT_FALSE(v.summary);
    ASSERT_EQ(v.warnings.size(), 1u);
    EXPECT_EQ(v.warnings[0].text, "回答已保留，以下内容需要核对：回答使用了非结构化格式，尚无法自动识别建议字段");
}

}  // namespace
}  // namespace qalo
