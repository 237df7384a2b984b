/*
 * Runs validate_insight_proposal against one fixed snapshot of experts, notes and captures,
 * checking both the refusal text and what the call writes into an accepted proposal. A table feeds
 * one parameterized test, which builds a proposal whose evidence gives a JSON path, a quote and a
 * basis, plus source refs that must point at the quoted record. An empty expected text stands for
 * acceptance. A separate test covers missing categories and an expert with a single insight.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "contracts/secretary_output.hpp"
#include "secretary/insight_checks.hpp"

namespace qalo {
namespace {

// Two experts named 李明 at different institutions, one 张华 with two insights, notes of
// both in the expert context and captures in the brief's inbox.
const Json& document() {
    // Evidence paths address these arrays by position while source refs use ids, so
    // /brief/inbox/0/content goes with entity 20. Reordering or inserting entries shifts the paths
    // used in the table.
    static const Json doc = Json::parse(R"({
      "brief": {"inbox": [
        {"type": "inbox", "entity_id": 20, "content": "协和的李明说剂量偏高"},
        {"type": "inbox", "entity_id": 21, "content": "李明说剂量偏高"},
        {"type": "inbox", "entity_id": 22, "content": "张华觉得入组标准需要放宽"},
        {"type": "inbox", "entity_id": 23, "content": "张华觉得要改"}
      ]},
      "focused_inbox": {"id": 5, "content": "张华说入组太慢"},
      "expert_context": [
        {"source_type": "kol_note", "id": 30, "expert_id": 3, "content": "随访时提到样本量"},
        {"source_type": "kol_insight", "id": 31, "expert_id": 3, "content": "样本量不足"}
      ],
      "expert_catalog": [
        {"id": 1, "name": "李明", "institution": "协和", "revision": 2, "insights": []},
        {"id": 2, "name": "李明", "institution": "华西", "revision": 5, "insights": []},
        {"id": 3, "name": "张华", "institution": "瑞金", "revision": 7, "insights": [
          {"id": 40, "title": "入组标准", "insight_revision": "tok40"},
          {"id": 41, "title": "样本量", "insight_revision": "tok41"}
        ]},
        {"id": 4, "name": "赵一", "revision": 1, "insights": [{"id": 50, "title": "唯一", "insight_revision": "tok50"}]}
      ]
    })");
    return doc;
}

Json inbox_ref(std::int64_t id) { return {{"source_type", "inbox"}, {"entity_id", id}}; }
Json note_ref(std::int64_t id) { return {{"source_type", "kol_note"}, {"entity_id", id}}; }

struct Case {
    const char* name;
    const char* operation;
    std::optional<std::int64_t> target;
    std::int64_t expert;
    const char* path;
    const char* quote;
    const char* basis;
    std::vector<Json> refs;
    const char* fault;
    std::function<void(const ProposalContract&)> then = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; a
// failure then prints the row name rather than raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Quoting 协和的李明 singles out expert 1, while 李明 alone fits experts 1 and 2 and is refused. A quote
// from expert 3's own kol_note needs no name, yet one from the kol_insight entry beside it does.
const Case cases[] = {
    {"named_with_institution", "create", {}, 1, "/brief/inbox/0/content", "协和的李明", "explicit", {inbox_ref(20)}, "",
     [](const ProposalContract& p) { EXPECT_EQ(p.payload["expert_revision"], 2); }},
    {"name_alone_is_ambiguous", "create", {}, 1, "/brief/inbox/1/content", "李明", "explicit", {inbox_ref(21)},
     "专家姓名存在歧义，请保留在收件箱并询问机构或科室，不可猜测归属"},
    {"quote_naming_nobody", "create", {}, 1, "/brief/inbox/1/content", "剂量偏高", "explicit", {inbox_ref(21)},
     "专家姓名存在歧义，请保留在收件箱并询问机构或科室，不可猜测归属"},
    {"suggestion_basis", "create", {}, 1, "/brief/inbox/0/content", "协和的李明", "suggestion", {inbox_ref(20)},
     "专家归属必须引用本次提供的原话或交流记录"},
    {"title_path", "create", {}, 1, "/brief/inbox/0/title", "协和的李明", "explicit", {inbox_ref(20)},
     "专家归属必须引用本次提供的原话或交流记录"},
    {"focused_capture", "create", {}, 3, "/focused_inbox/content", "张华", "explicit", {inbox_ref(5)}, ""},
    {"source_not_cited", "create", {}, 3, "/focused_inbox/content", "张华", "explicit", {inbox_ref(22)},
     "专家洞察建议缺少对应原话来源"},
    {"own_note_skips_name", "create", {}, 3, "/expert_context/0/content", "样本量", "explicit", {note_ref(30)}, ""},
    {"own_note_needs_note_ref", "create", {}, 3, "/expert_context/0/content", "样本量", "explicit", {inbox_ref(30)},
     "专家洞察建议缺少对应原话来源"},
    {"insight_context_needs_name", "create", {}, 3, "/expert_context/1/content", "样本量", "explicit", {note_ref(31)},
     "专家姓名存在歧义，请保留在收件箱并询问机构或科室，不可猜测归属"},
    {"expert_not_listed", "create", {}, 9, "/focused_inbox/content", "张华", "explicit", {inbox_ref(5)},
     "专家未出现在本次资料中，请先澄清身份"},
    {"update_named_by_title", "update", 40, 3, "/brief/inbox/2/content", "张华", "explicit", {inbox_ref(22)}, "",
     [](const ProposalContract& p) {
         // The insight title 入组标准 stands in the capture text but not in the quote 张华, and that is
         // enough to accept insight 40. The catalog title then replaces the one the proposal came
         // with.
         EXPECT_EQ(p.title, "入组标准");
         EXPECT_EQ(p.payload["insight_revision"], "tok40");
         EXPECT_EQ(p.payload["expert_revision"], 7);
     }},
    {"update_among_several_without_title", "update", 40, 3, "/brief/inbox/3/content", "张华", "explicit",
     {inbox_ref(23)}, "这位专家有多条洞察，请明确要调整哪一条"},
    {"update_of_unlisted_insight", "update", 42, 3, "/brief/inbox/2/content", "张华", "explicit", {inbox_ref(22)},
     "洞察不存在、已移除或属于其他专家"},
};

class InsightChecks : public ::testing::TestWithParam<Case> {};

TEST_P(InsightChecks, AcceptsOrNamesTheFault) {
    const Case& c = GetParam();
    ProposalContract p;
    p.kind = "kol_insight";
    p.operation = c.operation;
    p.target_id = c.target;
    p.title = "模型标题";
    p.source_refs = c.refs;
    // No revision is set here, so the revisions that some rows check are filled in by the
    // validator from the catalog.
    p.payload = {{"expert_id", c.expert},
                 {"observation", "剂量偏高"},
                 {"categories", Json::array({"安全性"})},
                 {"field_evidence", {{"expert_id", {{"snapshot_path", c.path}, {"quote", c.quote}, {"basis", c.basis}}}}}};
    const auto fault = validate_insight_proposal(p, &document());
    EXPECT_EQ(fault.value_or(""), c.fault);
    if (c.then && !fault) c.then(p);
}

// Row names become test name suffixes, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Checks, InsightChecks, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InsightChecks, CreateNeedsObservationAndCategoriesAndUpdateOfASingleInsightNeedsNoTitle) {
    ProposalContract p;
    p.kind = "kol_insight";
    p.operation = "create";
    p.title = "t";
    p.source_refs = {inbox_ref(5)};
    // Same evidence as the focused_capture row, which passes; here the categories are missing.
    p.payload = {{"expert_id", 3},
                 {"observation", "剂量偏高"},
                 {"field_evidence",
                  {{"expert_id", {{"snapshot_path", "/focused_inbox/content"}, {"quote", "张华"}, {"basis", "explicit"}}}}}};
    EXPECT_EQ(validate_insight_proposal(p, &document()).value_or(""), "新增专家洞察需要有依据的观察内容和类别");

    // 赵一 has one insight: the quote need not name it.
    const Json doc = [] {
        // Change a copy, since the parsed snapshot is shared. The capture keeps id 5, so the
        // existing source ref still matches.
        Json d = document();
        d["focused_inbox"]["content"] = "赵一说要改";
        return d;
    }();
    // The proposal is reused and still has no categories, so passing shows that an update does not
    // need them.
    p.operation = "update";
    p.target_id = 50;
    p.payload["expert_id"] = 4;
    p.payload["field_evidence"]["expert_id"]["quote"] = "赵一";
    EXPECT_EQ(validate_insight_proposal(p, &doc).value_or(""), "");
    EXPECT_EQ(p.title, "唯一");
}

}  // namespace
}  // namespace qalo
