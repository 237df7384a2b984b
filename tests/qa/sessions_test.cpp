/*
 * Exercises the question session commands from creation through queuing and listing to deletion.
 * Each test builds a fresh fixture, drives the commands with JSON arguments and compares exact
 * error texts or returned fields. States that the tests do not reach through a command, such as a
 * failed or running turn, are written straight into the tables. Session ids flow from the creation
 * reply into the later calls, so a session has to be created before a question can be queued.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qa/qa_fixture.hpp"

namespace qalo {
namespace {

using testing::QaFixture;

// A null expert makes a general session; an expert id ties the session to that expert's projects.
Json session_args(const std::string& title, Json scope = Json::array(), Json expert = nullptr) {
    return {{"title", title}, {"scope", std::move(scope)}, {"expertId", std::move(expert)}};
}

Json question_args(Json session, const std::string& question, Json scope = Json::array(), Json expert = nullptr) {
    return {{"sessionId", std::move(session)}, {"question", question}, {"scope", std::move(scope)},
            {"expertId", std::move(expert)}};
}

TEST(QaSessions, TitlesScopesAndRefusals) {
    QaFixture f;
    const std::int64_t a = f.add_work("A"), b = f.add_work("B");
    // U+3000 is the ideographic space. It is trimmed like an ASCII space, so this title counts as
    // empty and gets the default name.
    EXPECT_EQ(f.ok("create_qa_session", session_args(" \u3000 "))["title"], "新会话");
    const std::string long_title(200, 'x');
    EXPECT_EQ(f.ok("create_qa_session", session_args(long_title))["title"], std::string(120, 'x'));
    // The stored scope is sorted and free of duplicates: with a = 1 and b = 2, the input [2,1,2]
    // is stored as [1,2].
    EXPECT_EQ(f.ok("create_qa_session", session_args("s", {b, a, b}))["scope_json"], fmt::format("[{},{}]", a, b));

    Json many = Json::array();
    // One more than the limit of 20. All of them are existing projects, so the refusal can only
    // come from their number.
    for (int i = 0; i < 21; ++i) many.push_back(f.add_work("w"));
    EXPECT_EQ(f.error("create_qa_session", session_args("s", many)), "最多同时聚焦 20 个项目");
    EXPECT_EQ(f.error("create_qa_session", session_args("s", {999})), "not found: 聚焦项目已移除，请重新选择范围");
    EXPECT_EQ(f.error("create_qa_session", session_args("s", Json::array(), 42)), "not found: 专家范围已失效，请重新选择");
    const std::int64_t expert = f.insert(
        "INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王医生', '协和', 1, 1)");
    // The link to b is what fills the scope below: the session is created with an empty scope and
    // still stores [b], taken from the expert's projects.
    f.insert(fmt::format("INSERT INTO kol_projects (expert_id, work_id) VALUES ({}, {})", expert, b));
    const Json expert_session = f.ok("create_qa_session", session_args("", Json::array(), expert));
    EXPECT_EQ(expert_session["scope_json"], fmt::format("[{}]", b));
    EXPECT_EQ(expert_session["expert_label"], "王医生");
    EXPECT_EQ(expert_session["expert_scoped"], 1);
    // Four creations succeeded above: the blank title, the long title, the scoped session and the
    // expert session. The refused ones left no row behind.
    EXPECT_EQ(f.ok("list_qa_sessions").size(), 4u);
}

TEST(QaSessions, QueuingKeepsOneOpenTurnAndNamesTheSession) {
    QaFixture f;
    const Json session = f.ok("create_qa_session", session_args(""))["id"];
    const std::string refused = "请输入问题（最多 6000 字）";
    EXPECT_EQ(f.error("queue_qa_question", question_args(session, " \n ")), refused);
    // The limit is checked before trimming: 6000 letters and one trailing space make 6001
    // characters and are refused, although the trimmed question would fit.
    EXPECT_EQ(f.error("queue_qa_question", question_args(session, std::string(6000, 'q') + " ")), refused);
    EXPECT_EQ(f.error("queue_qa_question", question_args(999, "q")), "not found: 会话");
    // This session was created without an expert, so a question that names one does not match it.
    EXPECT_EQ(f.error("queue_qa_question", question_args(session, "q", Json::array(), 3)),
              "专家范围与会话不一致或已失效，请选择正确会话");

    // 70 letters between spaces show two separate rules: the question is stored trimmed but at
    // full length, while the session title taken from it is cut to 60.
    const std::string first = "  " + std::string(70, 'a') + "  ";
    const Json turn = f.ok("queue_qa_question", question_args(session, first));
    EXPECT_EQ(turn["status"], "pending");
    EXPECT_EQ(turn["question"], std::string(70, 'a'));
    // A pending turn holds the session, so a second question is refused until the first one has
    // ended.
    EXPECT_EQ(f.error("queue_qa_question", question_args(session, "again")),
              "当前会话还有一轮处理中，请等待或重试该轮");

    // A failed turn no longer counts as open, which lets the next question in.
    f.db([&](Connection& c) { c.execute("UPDATE qa_turns SET status='failed' WHERE id=?1", turn["id"].get<std::int64_t>()); });
    // Exactly 6000 characters is still accepted, the upper edge of the limit tested above.
    EXPECT_EQ(f.ok("queue_qa_question", question_args(session, std::string(6000, 'b')))["status"], "pending");
    // The title is the first question's, and stays.
    EXPECT_EQ(f.ok("list_qa_sessions")[0]["title"], std::string(60, 'a'));
    EXPECT_EQ(f.ok("list_qa_turns", {{"sessionId", session}}).size(), 2u);
}

TEST(QaSessions, AnExpertScopeLostWithItsExpertTakesNoQuestion) {
    QaFixture f;
    const std::int64_t expert = f.insert(
        "INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('李', '华山', 1, 1)");
    const Json session = f.ok("create_qa_session", session_args("", Json::array(), expert))["id"];
    // The session belongs to an expert, so leaving the expert out is a mismatch too; it is not
    // filled in from the session.
    EXPECT_EQ(f.error("queue_qa_question", question_args(session, "q")),
              "专家范围与会话不一致或已失效，请选择正确会话");
    // Leaves the session as it would be once its expert is gone. It must not turn into a general
    // session just because expert_id is null, so both a null expert and the former id are refused
    // below.
    f.db([&](Connection& c) { c.execute("UPDATE qa_sessions SET expert_id=NULL"); });
    for (const Json& given : {Json(nullptr), Json(expert)}) {
        EXPECT_EQ(f.error("queue_qa_question", question_args(session, "q", Json::array(), given)),
                  "专家范围与会话不一致或已失效，请选择正确会话");
    }
}

TEST(QaSessions, ListingRefreshesEvidenceAndDeletionTakesDocuments) {
    QaFixture f;
    const std::int64_t work = f.add_work("A");
    const std::int64_t task = f.add_task(work, "t");
    const Json session = f.ok("create_qa_session", session_args(""))["id"];
    const std::int64_t turn = f.ok("queue_qa_question", question_args(session, "q"))["id"];
    // The stored evidence says the task's location is unavailable although the task exists, so a
    // correct answer can only come from a refresh at listing time. Doubled braces are fmt escapes;
    // {0} puts the task id in both places.
    const std::string stale = fmt::format(
        R"({{"scope_ids":[],"as_of":1,"sources":[{{"id":"task:{0}","kind":"task","entity_id":{0},"title":"t","text":"x",)"
        R"("timestamp":0,"trust":"record","hash":"h","location":{{"available":false}},"priority":2}}],"counts":{{}},)"
        R"("omitted":0,"notes":[]}})",
        task);
    f.db([&](Connection& c) {
        c.execute("UPDATE qa_turns SET evidence_json=?1 WHERE id=?2", stale, turn);
        // The second turn holds evidence that is not JSON. Listing has to hand it back unchanged
        // instead of failing the whole list.
        c.execute("INSERT INTO qa_turns (session_id, question, scope_json, status, evidence_json, created_at) VALUES "
                  "(?1, 'q2', '[]', 'completed', 'not a pack', 2)",
                  session.get<std::int64_t>());
        // The document is tied to the turn by owner_kind and an owner_id passed as text, hence the
        // to_string below.
        c.execute("INSERT INTO ai_readable_documents (owner_kind, owner_id, schema_version, schema_hash, document_json, "
                  "input_fingerprint, prompt_version, model_description, created_at, updated_at) VALUES ('qa_turn', "
                  "?1, 'qalo.readable.v1', 'h', '{\"schema_version\":\"qalo.readable.v1\",\"title\":\"T\",\"sections\":[]}', "
                  "'', 'p', 'm', 1, 1)",
                  std::to_string(turn));
    });
    const Json turns = f.ok("list_qa_turns", {{"sessionId", session}});
    ASSERT_EQ(turns.size(), 2u);
    const Json pack = Json::parse(turns[0]["evidence_json"].get<std::string>());
    // The stored value was false, and the work id was not in the stored location at all; both come
    // from the current task row.
    EXPECT_EQ(pack["sources"][0]["location"]["available"], true);
    EXPECT_EQ(pack["sources"][0]["location"]["work_id"], work);
    EXPECT_EQ(turns[0]["document"]["title"], "T");
    EXPECT_EQ(turns[1]["evidence_json"], "not a pack");
    EXPECT_FALSE(turns[1].contains("document"));
    // An unknown session lists as empty and is not an error.
    EXPECT_EQ(f.ok("list_qa_turns", {{"sessionId", 999}}), Json::array());

    // Only the running state blocks deletion here; the same turn set back to pending lets the
    // session go.
    f.db([&](Connection& c) { c.execute("UPDATE qa_turns SET status='running' WHERE id=?1", turn); });
    EXPECT_EQ(f.error("delete_qa_session", {{"id", session}}), "会话仍在处理，完成后可删除");
    f.db([&](Connection& c) { c.execute("UPDATE qa_turns SET status='pending' WHERE id=?1", turn); });
    EXPECT_EQ(f.ok("delete_qa_session", {{"id", session}}), nullptr);
    // Two counts joined as text, so "00" means that neither a turn nor a document is left.
    EXPECT_EQ(f.text("SELECT COUNT(*) FROM qa_turns") + f.text("SELECT COUNT(*) FROM ai_readable_documents"), "00");
    // Deleting a session that does not exist succeeds, so a repeated delete does no harm.
    EXPECT_EQ(f.ok("delete_qa_session", {{"id", 12345}}), nullptr);
}

}  // namespace
}  // namespace qalo
