/*
 * Confirms proposals that create or update an expert insight and checks the insight, its citations
 * and the evidence stored in the draft it points to. The fixture seeds a work, two experts and a
 * long note. Helpers then build a proposal with its source references, which the tests confirm
 * before reading the rows back. Updates carry a revision token taken from the insight query, so a
 * proposal prepared before another change can be told apart. The refusal cases check that a failed
 * confirmation leaves the proposal pending and no new draft behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "confirmation/confirmation_fixture.hpp"
#include "kol/insights.hpp"
#include "knowledge/evidence_pack.hpp"

namespace qalo {
namespace {

using testing::ConfirmationFixture;

// Members are public because the refusal cases reach them through an ApplyInsight reference, which
// protected access would not allow from the derived test classes.
class ApplyInsight : public ::testing::Test {
public:
    void SetUp() override {
        work = f.add_work("课题");
        expert = f.add_expert();
        other_expert = f.add_expert();
        // The note has 1300 characters, more than a citation quotes, so the create test can see
        // the quote cut at 1200.
        note = f.insert("INSERT INTO kol_notes (expert_id, content, occurred_at, created_at) VALUES (?1, ?2, 1, 1)",
                        {expert, std::string(1300, 'n')});
    }

    // The payload is taken by value, so the expert fields added here do not reach the caller's
    // object. A caller may give its own expert_revision; otherwise it is 1, the revision the
    // seeded expert is expected to have.
    std::int64_t insight_proposal(const std::string& operation, std::optional<std::int64_t> target, Json payload,
                                  const Json& refs) {
        payload["expert_id"] = expert;
        if (!payload.contains("expert_revision")) payload["expert_revision"] = 1;
        const std::int64_t id = f.proposal("kol_insight", payload, work, operation, target, "剂量");
        // insert also serves for this UPDATE because it binds parameters, which spares the JSON
        // text any quoting.
        f.insert("UPDATE ai_proposals SET source_refs_json = ?1 WHERE id = ?2", {refs.dump(), id});
        return id;
    }

    static Json cite(const std::string& type, std::int64_t id) { return {{"source_type", type}, {"entity_id", id}}; }

    // An insight of the expert whose draft's evidence cites one inbox item; its token.
    std::pair<std::int64_t, std::string> existing_insight(const std::string& status = "reviewed") {
        EvidencePack pack;
        // This source is known only from the draft's evidence, and the insight below has empty
        // citations. An update can therefore keep it only by reading the earlier draft.
        pack.sources.push_back(make_knowledge_source("inbox", Json{{"id", 9}, {"content", "旧的原话"}}, "user_record", ""));
        const std::int64_t draft = f.insert(
            "INSERT INTO kol_drafts (expert_id, purpose, status, payload_json, evidence_json, created_at) VALUES (?1, "
            "'organize', 'confirmed', '{}', ?2, 1)",
            {expert, evidence_pack_text(pack)});
        // Implication, categories, status and review note get distinct values here so that an
        // update which leaves them out can be seen to preserve them.
        const std::int64_t id = f.insert(
            "INSERT INTO kol_insights (draft_id, expert_id, title, categories_json, observation, implication, "
            "uncertainty, next_question, citations_json, status, review_note, created_at, updated_at) VALUES (?1, ?2, "
            "'剂量', '[\"安全性\"]', '旧观察', '旧影响', '', '', '[]', ?3, '已核对', 1, 1)",
            {draft, expert, status});
        return {id, token_of_insight(id)};
    }

    // The token is read from the same query that lists the expert's insights, not built by the
    // test. An empty string means that the query did not return this insight.
    std::string token_of_insight(std::int64_t id) {
        return f.db([&](Connection& c) {
            for (const Json& row : query_kol_insights(c, expert)) {
                if (row["id"] == id) return row["insight_revision"].get<std::string>();
            }
            return std::string();
        });
    }

    Json insight(std::int64_t id) {
        return f.db([&](Connection& c) {
            Statement s = c.query("SELECT observation,implication,categories_json,citations_json,status,review_note,"
                                  "draft_id FROM kol_insights WHERE id=?1",
                                  id);
            s.step();
            return Json{{"observation", s.get_text(0)}, {"implication", s.get_text(1)},
                        {"categories", Json::parse(s.get_text(2))}, {"citations", Json::parse(s.get_text(3))},
                        {"status", s.get_text(4)}, {"review_note", s.get_text(5)}, {"draft", s.get_int(6)}};
        });
    }

    // The draft must exist as a confirmed organize draft: the query result is dereferenced at
    // once, so the filter is a precondition as well as a check on what the confirmation wrote.
    Json draft_evidence(std::int64_t draft) {
        return f.db([&](Connection& c) {
            return Json::parse(*c.query_text("SELECT evidence_json FROM kol_drafts WHERE id=?1 AND "
                                             "purpose='organize' AND status='confirmed'",
                                             draft));
        });
    }

    ConfirmationFixture f;
    std::int64_t work = 0, expert = 0, other_expert = 0, note = 0;
};

// Three references become one citation: the repeated note is merged and the task is not cited. The
// evidence still counts the note twice, once for each reference. The missing implication is stored
// as an empty string.
TEST_F(ApplyInsight, ACreateCitesTheNoteOnceKeepsItsEvidenceAndLinksTheWork) {
    const std::int64_t id =
        insight_proposal("create", std::nullopt, {{"observation", "剂量偏高"}, {"categories", Json::array({"安全性"})}},
                         Json::array({cite("kol_note", note), cite("kol_note", note), cite("task", 1)}));
    const std::int64_t created = f.confirm(id)["target_id"].get<std::int64_t>();
    const Json row = insight(created);
    EXPECT_EQ(row["observation"], "剂量偏高");
    EXPECT_EQ(row["implication"], "");
    ASSERT_EQ(row["citations"].size(), 1u);
    const Json& citation = row["citations"][0];
    EXPECT_EQ(citation["basis"], "fact");
    EXPECT_EQ(citation["source_id"], fmt::format("kol_note:{}", note));
    EXPECT_EQ(citation["quote"], std::string(1200, 'n'));
    EXPECT_TRUE(citation["location"].is_object());
    const Json evidence = draft_evidence(row["draft"].get<std::int64_t>());
    EXPECT_EQ(evidence["scope_ids"], Json::array({work}));
    EXPECT_EQ(evidence["counts"]["kol_note"], 2);
    // Confirming also ties the expert to the proposal's work, and exactly one such link must
    // exist.
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM kol_projects WHERE expert_id={} AND work_id={}", expert, work)),
              1);
}

// Both proposals are built with the same token before either is confirmed. The first confirmation
// changes the insight, so the token held by the second no longer matches.
TEST_F(ApplyInsight, AnUpdateKeepsWhatThePayloadLeavesOutAndMergesTheEarlierEvidence) {
    const auto [target, token] = existing_insight();
    const std::int64_t first = insight_proposal("update", target, {{"observation", "新观察"}, {"insight_revision", token}},
                                                Json::array({cite("kol_note", note)}));
    const std::int64_t second = insight_proposal("update", target, {{"observation", "再改"}, {"insight_revision", token}},
                                                 Json::array({cite("kol_note", note)}));
    f.confirm(first);
    const Json row = insight(target);
    EXPECT_EQ(row["observation"], "新观察");
    EXPECT_EQ(row["implication"], "旧影响");
    EXPECT_EQ(row["categories"], Json::array({"安全性"}));
    EXPECT_EQ(row["status"], "reviewed");
    EXPECT_EQ(row["review_note"], "已核对");
    // The insight now points to a draft whose evidence lists the new note first and then the inbox
    // source carried over from the earlier draft.
    const Json sources = draft_evidence(row["draft"].get<std::int64_t>())["sources"];
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]["id"], fmt::format("kol_note:{}", note));
    EXPECT_EQ(sources[1]["id"], "inbox:9");
    // Prepared from the same catalogue: the first confirmation moved the insight on.
    EXPECT_EQ(f.error("confirm_ai_proposal", {{"id", second}, {"expectedUpdatedAt", f.token_of(second)}}),
              "洞察已被修改，请刷新后重新审阅，未覆盖现有内容");
}

// make receives the running test, prepares the data for one refusal and returns the proposal to
// confirm.
struct Refusal {
    const char* name;
    std::function<std::int64_t(ApplyInsight&)> make;
    const char* error;
};

// Each proposal is confirmed with its current update token, so the refusal must come from the
// expert, the citation or the target and not from a stale proposal.
TEST_F(ApplyInsight, RefusesWhatChangedOrCannotBeCited) {
    const auto create = [](ApplyInsight& t, const Json& refs) {
        return t.insight_proposal("create", std::nullopt, {{"observation", "o"}, {"categories", Json::array({"c"})}}, refs);
    };
    const Refusal refusals[] = {
        {"expert edited",
         [&](ApplyInsight& t) {
             // The payload still says revision 1 while the expert is now at 2.
             t.f.sql(fmt::format("UPDATE kol_experts SET revision=2 WHERE id={}", t.expert));
             return create(t, Json::array({cite("kol_note", t.note)}));
         },
         "专家资料已变更或已删除，请刷新后重新选择专家"},
        {"only a task cited", [&](ApplyInsight& t) { return create(t, Json::array({cite("task", 1)})); },
         "专家洞察需要保留有效原话来源"},
        {"another expert's note",
         [&](ApplyInsight& t) {
             const std::int64_t theirs = t.f.insert(
                 "INSERT INTO kol_notes (expert_id, content, occurred_at, created_at) VALUES (?1, 'x', 1, 1)",
                 {t.other_expert});
             return create(t, Json::array({cite("kol_note", theirs)}));
         },
         "引用的交流记录属于其他专家，请先核对"},
        {"deleted inbox item", [&](ApplyInsight& t) { return create(t, Json::array({cite("inbox", 999)})); },
         "引用的原话已删除，请重新整理"},
        {"dismissed target",
         [&](ApplyInsight& t) {
             // The note cited here is valid and belongs to the right expert, which leaves the
             // dismissed status as the reason for refusal.
             const auto [target, token] = t.existing_insight("dismissed");
             return t.insight_proposal("update", target, {{"insight_revision", token}},
                                       Json::array({cite("kol_note", t.note)}));
         },
         "洞察已删除、搁置或属于其他专家，请刷新"},
    };
    for (const Refusal& r : refusals) {
        const std::int64_t id = r.make(*this);
        EXPECT_EQ(f.error("confirm_ai_proposal", {{"id", id}, {"expectedUpdatedAt", f.token_of(id)}}),
                  std::string("") + r.error)
            << r.name;
        EXPECT_EQ(f.status_of(id), "pending") << r.name;
        // The cases share one database. Without this reset the first case would leave the expert
        // at revision 2, and the later ones would fail on that before reaching their own error.
        f.sql(fmt::format("UPDATE kol_experts SET revision=1 WHERE id={}", expert));
    }
    // The draft seeded for the dismissed target has the payload '{}', so this text filter leaves
    // it out and counts only drafts written by a confirmation.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_drafts WHERE purpose='organize' AND payload_json LIKE '%根据用户原话%'"), 0);
}

}  // namespace
}  // namespace qalo
