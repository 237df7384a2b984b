/*
 * Checks helpers for trimming and requiring text, for refusing closed works, for reading SQL rows
 * as JSON, for comparing JSON values and for marking deleted sources in stored evidence. The text
 * and JSON helpers are called directly, and the others take a database from a fixture. The
 * evidence test writes its rows and runs the marking in one db call, then reads the outcome back
 * with separate queries.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/item_checks.hpp"
#include "db/json_rows.hpp"
#include "db/knowledge_deleted.hpp"
#include "matters/matters_fixture.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

TEST(MattersChecks, TrimAndRequiredTexts) {
    struct Case {
        std::string input, trimmed;
    };
    // Trimming takes off Unicode white space such as U+3000, U+00A0 and U+2003 as well as ASCII
    // blanks, and only at the ends. U+200B stays, as Unicode doesn't class it as white space.
    const Case cases[] = {
        {"  a b  ", "a b"}, {"\u3000标题\u3000", "标题"}, {"\t\n\u00a0x\u2003", "x"}, {"\u3000 \n", ""}, {"", ""},
        {"\u200bzero-width stays\u200b", "\u200bzero-width stays\u200b"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_text(c.input), c.trimmed) << c.input;
    EXPECT_EQ(require_text(" Work ", "Work 标题"), "Work");
    try {
        // The label given by the caller opens the error text, so the message names the field that
        // was blank.
        require_text("\u3000", "工作目录名称");
        ADD_FAILURE() << "blank text accepted";
    } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "工作目录名称 不能为空");
    }
    EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
    // Blank text and absent text both end as nullopt, so an optional field has one way of being
    // unset.
    EXPECT_EQ(normalize_optional_text(std::string(" \u3000")), std::nullopt);
    EXPECT_EQ(normalize_optional_text(std::string(" n ")), std::optional<std::string>("n"));
}

TEST(MattersChecks, EnsureWorkOpen) {
    MattersFixture f;
    const std::int64_t paused = f.add_work("p", "paused");
    const std::int64_t archived = f.add_work("a", "archived");
    // Turns passing and refusal alike into a text, so that every outcome is compared in the same
    // way.
    const auto outcome = [&](std::optional<std::int64_t> id) -> std::string {
        try {
            ensure_work_open(f.state.db, id);
            return "ok";
        } catch (const CommandError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(outcome(std::nullopt), "ok");
    EXPECT_EQ(outcome(paused), "ok");
    EXPECT_EQ(outcome(archived), "work_id 对应的 Work 已归档");
    EXPECT_EQ(outcome(999), "work_id 无效：Work 不存在");
}

TEST(MattersChecks, EnsureWorkOpenWithoutDatabase) {
    testing::CommandFixture none(false);
    // With no id there is nothing to look up, so the check must return before it needs the
    // database. With an id, the missing database is what gets reported.
    EXPECT_NO_THROW(ensure_work_open(none.state.db, std::nullopt));
    try {
        ensure_work_open(none.state.db, 1);
        ADD_FAILURE();
    } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "数据库未初始化");
    }
}

TEST(MattersJsonRows, ValuesByStorageClassAndKeysSorted) {
    MattersFixture f;
    f.db([](Connection& c) {
        // One column for each SQLite storage class. The blob comes out as null, the repeated id2
        // keeps its last value, 3, and a column called archived still gives the real 1.5, since
        // the stored value sets the type and not the name. The trailing comment must not count as
        // a second statement.
        const auto rows = query_json_rows(
            c, "SELECT 'n' AS name, 7 AS id, 1.5 AS archived, NULL AS z, x'00' AS b, 9 AS id2, 3 AS id2 -- trailing");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].dump(), R"({"archived":1.5,"b":null,"id":7,"id2":3,"name":"n","z":null})");
        EXPECT_TRUE(query_json_rows(c, "SELECT 1 WHERE 0").empty());
        EXPECT_EQ(query_json_rows(c, "SELECT ?1 + ?2 AS s", {std::int64_t{2}, std::int64_t{3}})[0]["s"], 5);
        // Two placeholders need exactly two values, so one and three must both throw. SQLite by
        // itself would read an unbound placeholder as NULL and carry on.
        for (const std::vector<SqlParam>& params :
             {std::vector<SqlParam>{std::int64_t{1}}, std::vector<SqlParam>{std::int64_t{1}, nullptr, true}}) {
            EXPECT_THROW(query_json_rows(c, "SELECT ?1, ?2", params), DbError);
        }
        // SQLite compiles just the first statement and hands back the rest as a tail, so the
        // helper has to notice the second one itself.
        EXPECT_THROW(query_json_rows(c, "SELECT 1; SELECT 2"), DbError);
    });
}

// Object members may come in another order at any depth, but array order counts, null differs from
// an empty string, and an extra member on one side makes the values differ.
TEST(MattersJsonRows, SameValueIgnoresMemberOrderOnly) {
    const Json a = Json::parse(R"({"a":1,"b":[{"x":null,"y":"t"}],"c":0.25})");
    EXPECT_TRUE(same_json_value(a, Json::parse(R"({"c":0.25,"b":[{"y":"t","x":null}],"a":1})")));
    EXPECT_FALSE(same_json_value(a, Json::parse(R"({"a":1,"b":[{"x":"","y":"t"}],"c":0.25})")));
    EXPECT_FALSE(same_json_value(a, Json::parse(R"({"a":1,"b":[{"x":null,"y":"t"}],"c":0.25,"d":1})")));
    EXPECT_FALSE(same_json_value(Json::parse("[1,2]"), Json::parse("[2,1]")));
    // The parser stores 5 as an unsigned number and the left side is signed; the two must still be
    // equal.
    EXPECT_TRUE(same_json_value(Json(std::int64_t{5}), Json::parse("5")));
}

TEST(MattersKnowledge, CanonicalIdsAndTheEvidenceCascade) {
    // Only the part before the first colon is mapped and the rest is kept, so task_completed:3:x
    // becomes task:3:x. Other prefixes and ids without a colon pass through unchanged.
    const std::pair<const char*, const char*> ids[] = {
        {"kol_expert:12", "expert:12"}, {"task_completed:3:x", "task:3:x"}, {"resume_point:7", "resume:7"},
        {"kol_note:8", "kol_note:8"},   {"work:5", "work:5"},               {"no-colon", "no-colon"},
    };
    for (const auto& [id, canonical] : ids) EXPECT_EQ(canonical_source_id(id), canonical);

    MattersFixture f;
    f.db([](Connection& c) {
        c.execute("INSERT INTO qa_sessions (id, title, created_at, updated_at) VALUES (1, 's', 1, 1), (2, 's', 1, 1)");
        // The pack cites task_open:3 while the deletion below names task:3, so the two meet only
        // through the canonical id.
        const char* pack = R"({"sources":[{"id":"task_open:3","trust":"high","text":"secret"},{"id":"work:1","trust":"high","text":"keep"}],"notes":[]})";
        c.execute("INSERT INTO qa_turns (session_id, question, scope_json, status, evidence_json, created_at) "
                  "VALUES (1, 'q', '{}', 'running', ?1, 1), (1, 'q', '{}', 'completed', ?1, 1), "
                  "(2, 'q', '{}', 'pending', 'not json', 1)",
                  pack);
        // Report 1 cites the task, and report 2 cites only report 1. Deleting task:3 therefore has
        // to travel two steps: task:3, then report:1, then report:2.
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
    // The entry stays in the list with its text emptied, so the sources after it keep their
    // positions.
    EXPECT_EQ(turn["sources"][0]["text"], "");
    EXPECT_EQ(turn["sources"][1]["text"], "keep");
    EXPECT_EQ(turn["notes"].size(), 1u);
    // The running turn that cites the task ends as failed with a message, while the completed one
    // keeps its status and gets no error. The pending turn, whose evidence isn't JSON, neither
    // stops the cascade nor changes.
    EXPECT_EQ(text("SELECT group_concat(s, ',') FROM (SELECT status || ':' || IFNULL(error, '-') AS s FROM qa_turns "
                   "ORDER BY id)"),
              "failed:分析来源已删除，请重新提问,completed:-,pending:-");
    EXPECT_EQ(text("SELECT evidence_json FROM qa_turns WHERE id = 3"), "not json");
    const Json monthly = Json::parse(text("SELECT evidence_json FROM reports WHERE id = 2"));
    EXPECT_EQ(monthly["sources"][0]["trust"], "deleted");
    // The location is extended and not replaced: x survives next to the new available flag.
    EXPECT_EQ(monthly["sources"][0]["location"], (Json{{"x", 1}, {"available", false}}));
    // Both reports are recorded as deleted sources along with the task that was named.
    EXPECT_EQ(text("SELECT group_concat(source_id, ',') FROM (SELECT source_id FROM knowledge_deleted_sources "
                   "ORDER BY source_id)"),
              "report:1,report:2,task:3");
}

}  // namespace
}  // namespace qalo
