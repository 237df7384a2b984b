/*
 * Exercises how deleting a source spreads through stored evidence, using rows seeded by hand.
 * Marking task:3 deleted rewrites the saved packs that cite it, and a report that loses a source
 * becomes a deleted source itself, so the change travels from report to report. The second test
 * makes the same mark and then questions the checks that read citations and packs. The last needs
 * no database and covers the mapping from owner kinds to table names.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "knowledge/deleted_sources.hpp"
#include "matters/matters_fixture.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

TEST(MattersKnowledge, CanonicalIdsAndTheEvidenceCascade) {
    // Only the part before the first colon is mapped: task_completed:3:x becomes task:3:x, with
    // the rest kept. A kind without an alias and a string without a colon come back unchanged.
    const std::pair<const char*, const char*> ids[] = {
        {"kol_expert:12", "expert:12"}, {"task_completed:3:x", "task:3:x"}, {"resume_point:7", "resume:7"},
        {"kol_note:8", "kol_note:8"},   {"work:5", "work:5"},               {"no-colon", "no-colon"},
    };
    for (const auto& [id, canonical] : ids) EXPECT_EQ(canonical_source_id(id), canonical);

    MattersFixture f;
    f.db([](Connection& c) {
        c.execute("INSERT INTO qa_sessions (id, title, created_at, updated_at) VALUES (1, 's', 1, 1), (2, 's', 1, 1)");
        const char* pack = R"({"sources":[{"id":"task_open:3","trust":"high","text":"secret"},{"id":"work:1","trust":"high","text":"keep"}],"notes":[]})";
        // Turns 1 and 2 share one pack but differ in status. Turn 3 holds text that is not JSON,
        // so the cascade must get past a row it cannot parse.
        c.execute("INSERT INTO qa_turns (session_id, question, scope_json, status, evidence_json, created_at) "
                  "VALUES (1, 'q', '{}', 'running', ?1, 1), (1, 'q', '{}', 'completed', ?1, 1), "
                  "(2, 'q', '{}', 'pending', 'not json', 1)",
                  pack);
        // Report 1 cites task 3, and report 2 cites only report 1. Report 2 can be reached only
        // through the first report, which proves that the cascade runs on past its first step.
        c.execute("INSERT INTO reports (id, kind, period_start, period_end, status, created_at, updated_at, "
                  "evidence_json) VALUES (1, 'weekly', 0, 10, 'completed', 1, 1, ?1), (2, 'monthly', 0, 10, "
                  "'completed', 1, 1, ?2)",
                  R"({"sources":[{"source_type":"task","entity_id":3,"trust":"high","location":null}]})",
                  R"({"sources":[{"source_type":"weekly_report","entity_id":1,"trust":"high","location":{"x":1}}]})");
        WriteTransaction transaction = begin_immediate(c);
        mark_knowledge_sources_deleted(c, {"task:3"});
        commit_transaction(transaction);
    });
    const auto text = [&](const std::string& sql) {
        return f.db([&](Connection& c) { return c.query_text(sql).value_or(""); });
    };
    const Json turn = Json::parse(text("SELECT evidence_json FROM qa_turns WHERE id = 1"));
    EXPECT_EQ(turn["sources"][0]["trust"], "deleted");
    EXPECT_EQ(turn["sources"][0]["text"], "");
    EXPECT_EQ(turn["sources"][1]["text"], "keep");
    // The pack was stored with no notes, so this one was added by the cascade.
    EXPECT_EQ(turn["notes"].size(), 1u);
    // Turn 2 cites the same task yet stays completed: a running turn is failed, a finished one
    // keeps its status.
    EXPECT_EQ(text("SELECT group_concat(s, ',') FROM (SELECT status || ':' || IFNULL(error, '-') AS s FROM qa_turns "
                   "ORDER BY id)"),
              "failed:分析来源已删除，请重新提问,completed:-,pending:-");
    EXPECT_EQ(text("SELECT evidence_json FROM qa_turns WHERE id = 3"), "not json");
    const Json monthly = Json::parse(text("SELECT evidence_json FROM reports WHERE id = 2"));
    EXPECT_EQ(monthly["sources"][0]["trust"], "deleted");
    // The old member x survives beside the new flag, so a location is amended, not replaced.
    EXPECT_EQ(monthly["sources"][0]["location"], (Json{{"x", 1}, {"available", false}}));
    EXPECT_EQ(text("SELECT group_concat(source_id, ',') FROM (SELECT source_id FROM knowledge_deleted_sources "
                   "ORDER BY source_id)"),
              "report:1,report:2,task:3");
}

}  // namespace
}  // namespace qalo

namespace qalo {
namespace {

TEST(MattersKnowledge, ChecksOfDeletedSources) {
    testing::MattersFixture f;
    f.db([](Connection& c) {
        WriteTransaction transaction = begin_immediate(c);
        mark_knowledge_sources_deleted(c, {"task:3"});
        commit_transaction(transaction);
        for (const char* id : {"task_open:3", "task_completed:3", "task:3"}) EXPECT_TRUE(is_knowledge_source_deleted(c, id)) << id;
        EXPECT_FALSE(is_knowledge_source_deleted(c, "task:4"));

        // The value of citations_json is JSON inside a string, hence the escaped quotes. An object
        // where the list belongs makes the row unavailable, while a missing or non-string value
        // does not.
        const std::pair<const char*, bool> rows[] = {
            {R"({"citations_json":"[{\"source_id\":\"task:3\"}]"})", false},
            {R"({"citations_json":"[{\"source_id\":\"task_open:3\"}]"})", true},  // compared as written
            {R"({"citations_json":"[]"})", true},
            {R"({})", true},
            {R"({"citations_json":7})", true},
            {R"({"citations_json":"{}"})", false},
            {R"({"citations_json":"[{\"quote\":\"x\"}]"})", true},
        };
        for (const auto& [row, available] : rows) EXPECT_EQ(citations_available(c, Json::parse(row)), available) << row;

        // Makes both outcomes comparable: the message when the call throws, an empty string when
        // it returns.
        const auto refused = [&](const char* pack) {
            try {
                ensure_sources_not_deleted(c, Json::parse(pack));
                return std::string();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        };
        EXPECT_EQ(refused(R"({"sources":[{"id":"work:1","trust":"high"},{"id":"task_open:3","trust":"high"}]})"),
                  "分析依据已被删除，请根据当前资料重新分析");
        // work:9 was never marked in the table, so the trust stored in the pack is enough to
        // refuse it. In the case above trust is high and the table decides, through the alias
        // task_open:3.
        EXPECT_EQ(refused(R"({"sources":[{"id":"work:9","trust":"deleted"}]})"),
                  "分析依据已被删除，请根据当前资料重新分析");
        EXPECT_EQ(refused(R"({"sources":[{"id":"work:1","trust":"high"}]})"), "");
        EXPECT_EQ(refused(R"({"sources":[]})"), "");
    });
}

TEST(MattersKnowledge, EvidenceTablesComeFromTheFixedMapOnly) {
    EXPECT_EQ(evidence_owner_table("qa_turn"), "qa_turns");
    EXPECT_EQ(evidence_owner_table("kol_draft"), "kol_drafts");
    // Table names cannot be bound as SQL parameters, so only a known owner kind may yield one.
    // Even the real table name kol_drafts is refused, because the key is kol_draft.
    for (const char* hostile : {"kol_drafts", "kol_draft; DROP TABLE works", "works WHERE 1=1 --", ""}) {
        try {
            evidence_owner_table(hostile);
            ADD_FAILURE() << hostile;
        } catch (const Refusal& e) {
            EXPECT_STREQ(e.what(), "证据归属无效") << hostile;
        }
    }
}

}  // namespace
}  // namespace qalo
