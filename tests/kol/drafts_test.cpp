/*
 * Checks the review of expert drafts: saving, confirming and rejecting, with drafts inserted
 * straight into the table so that no analysis has to run. A review names the revision it was based
 * on and brings a payload, which is checked against the evidence stored with the draft before
 * anything is written. Confirming turns insights and enabled actions into records and links; a
 * refusal must leave every table as it was. The notes cited here exist only inside the draft's
 * evidence, so the quotes are compared with that pack.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "knowledge/evidence_pack.hpp"
#include "kol/kol_fixture.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

using testing::KolFixture;

constexpr std::int64_t at = 1893456000;  // 2030-01-01

struct DraftFixture : KolFixture {
    // The row carries expert_id because that is the only link here between a note and its expert;
    // the test on shared follow-ups depends on it.
    static Evidence note_source(std::int64_t note, std::int64_t expert, const std::string& content) {
        return make_knowledge_source("kol_note", Json{{"content", content}, {"expert_id", expert}, {"id", note}},
                                     "user_record", "");
    }
    // Inserts a draft as an analysis would leave it, relying on the table's defaults for status
    // and revision. An empty expert is bound as NULL and stands for a draft across experts.
    std::int64_t add_draft(std::optional<std::int64_t> expert, const std::string& purpose, const Json& payload,
                           std::vector<Evidence> sources) {
        EvidencePack pack;
        pack.sources = std::move(sources);
        return db([&](Connection& c) {
            c.execute("INSERT INTO kol_drafts(expert_id,purpose,payload_json,evidence_json,created_at) "
                      "VALUES(?1,?2,?3,?4,1)",
                      expert, purpose, payload.dump(), evidence_pack_text(pack));
            return c.last_insert_rowid();
        });
    }
    // Returns the raw reply, with the row under "ok" or the message under "error", so one helper
    // serves both successful and refused reviews.
    Json review(std::int64_t id, std::int64_t revision, const std::string& decision, const Json& payload) {
        return invoke("review_kol_draft", {{"id", id}, {"revision", revision}, {"decision", decision}, {"payload", payload}});
    }
    // The placeholder tells an SQL NULL, such as group_concat over no rows, from an empty string.
    std::string text(const std::string& sql) {
        return db([&](Connection& c) { return c.query_text(sql).value_or("<null>"); });
    }
};

Json cite(std::int64_t note, const std::string& quote) {
    return Json::array({{{"source_id", fmt::format("kol_note:{}", note)}, {"quote", quote}}});
}

// Time, basis and reason change together. Inbox actions have empty notes and the others "N", so
// the text built from them can be told apart below.
Json action(const std::string& kind, const std::string& title, Json citations, std::optional<std::int64_t> when,
            std::optional<std::int64_t> work = std::nullopt, bool enabled = true) {
    return Json{{"enabled", enabled},
                {"kind", kind},
                {"title", title},
                {"work_id", json_or_null(work)},
                {"notes", kind == "inbox" ? "" : "N"},
                {"waiting_for", kind == "waiting" ? "李医生" : ""},
                {"at", json_or_null(when)},
                {"time_basis", when ? "explicit" : "unknown"},
                {"time_reason", when ? "用户指定时间" : ""},
                {"citations", std::move(citations)}};
}

Json insight(const std::string& title, Json citations) {
    return Json{{"title", title},       {"categories", {"evidence_need"}}, {"observation", "需要证据"},
                {"implication", ""},    {"uncertainty", ""},               {"next_question", ""},
                {"citations", std::move(citations)}};
}

Json payload(Json insights, Json actions, Json citations) {
    return Json{{"summary", "新的总结"}, {"insights", std::move(insights)}, {"actions", std::move(actions)},
                {"citations", std::move(citations)}};
}

TEST(KolDrafts, ConfirmationCreatesInsightsRecordsFollowUpsAndTheSummary) {
    DraftFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    const std::int64_t expert = f.add_expert("李医生")["id"];
    const std::vector<Evidence> sources{DraftFixture::note_source(1, expert, "李医生说需要更多真实世界证据")};
    const Json c = cite(1, "真实世界证据");
    // Five actions, of which the last is disabled and must leave no trace, so later counts expect
    // four. Only the first action names a work.
    const Json body = payload(Json::array({insight("证据需求", c), insight("研究机会", c)}),
                              Json::array({action("task", "整理文献", c, at, work), action("waiting", "等回复", c, at),
                                           action("calendar", "拜访", c, at), action("inbox", "T", c, std::nullopt),
                                           action("task", "不做", c, std::nullopt, std::nullopt, false)}),
                              c);
    const std::int64_t id = f.add_draft(expert, "organize", body, sources);

    const Json done = f.review(id, 1, "confirm", body)["ok"];
    EXPECT_EQ(done["status"], "confirmed");
    // Drafts start at revision 1, and a decision raises it by one.
    EXPECT_EQ(done["revision"], 2);
    EXPECT_TRUE(done["decided_at"].is_number_integer());
    EXPECT_FALSE(done.contains("name"));
    // Confirmed insights are stored as hypotheses, not as established facts.
    EXPECT_EQ(f.text("SELECT group_concat(status || ':' || title, ',') FROM kol_insights"),
              "hypothesis:证据需求,hypothesis:研究机会");
    // The stored notes are the action's notes, a line break, then the basis and reason of the time
    // joined by a space. The given time becomes the scheduled start.
    EXPECT_EQ(f.text("SELECT status || '|' || scheduled_start || '|' || notes FROM tasks"),
              fmt::format("next|{}|N\nexplicit 用户指定时间", at));
    EXPECT_EQ(f.text("SELECT waiting_for || '|' || follow_up_at FROM waiting_items"), fmt::format("李医生|{}", at));
    EXPECT_EQ(f.text("SELECT kind || '|' || start_at FROM calendar_events"), fmt::format("kol_visit|{}", at));
    // An inbox item has a single text field, so the title comes first and the notes follow. Here
    // the notes and the reason are empty, which explains the blank line and the space at the end.
    EXPECT_EQ(f.text("SELECT content FROM inbox_items"), "T\n\nunknown ");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_actions WHERE expert_id IS NOT NULL"), 4);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type = 'kol.action_confirmed'"), 4);
    // Confirming the task with its work also links the expert to that work.
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM kol_projects WHERE expert_id = {} AND work_id = {}", expert, work)), 1);
    // The draft's summary replaces the expert's and raises the expert's revision from 1 to 2.
    EXPECT_EQ(f.text("SELECT summary || '|' || revision FROM kol_experts"), "新的总结|2");

    // A repeated confirmation is harmless whatever the revision; other decisions are stale.
    EXPECT_EQ(f.review(id, 99, "confirm", Json::object())["ok"], done);
    EXPECT_EQ(f.review(id, 2, "reject", body)["error"], "草稿已更新或处理，请刷新");

    // All four records are still open at this point, as their times lie ahead.
    const Json open = f.ok("list_kol_followups", {{"expertId", expert}});
    ASSERT_EQ(open.size(), 4u);
    EXPECT_EQ(open[0]["entity_kind"], "inbox");  // untimed first
    EXPECT_EQ(open[0]["name"], "李医生");
    // Closes three of the four in the way that suits each kind: a finished status, a processing
    // time, and a start moved far into the past. The waiting item is untouched and must be the
    // only one left.
    f.db([](Connection& c) {
        c.execute("UPDATE tasks SET status = 'done'");
        c.execute("UPDATE inbox_items SET processed_at = 1");
        c.execute("UPDATE calendar_events SET start_at = 1");
    });
    const Json left = f.ok("list_kol_followups", {{"expertId", nullptr}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["entity_kind"], "waiting");
}

TEST(KolDrafts, RefusalsLeaveEverythingAsItWas) {
    DraftFixture f;
    const std::int64_t archived = f.add_work("旧项目", "archived");
    const std::int64_t expert = f.add_expert("王医生")["id"];
    const std::vector<Evidence> sources{DraftFixture::note_source(1, expert, "王医生提到入组困难")};
    const Json c = cite(1, "入组困难");
    const Json good = payload(Json::array({insight("入组", c)}), Json::array({action("task", "跟进", c, std::nullopt)}), c);
    const std::int64_t organize = f.add_draft(expert, "organize", good, sources);
    // The stored draft already contains a disabled action, so the refusal further down comes from
    // the review and not from the insert.
    const std::int64_t prepare = f.add_draft(
        expert, "prepare",
        payload(Json::array(), Json::array({action("task", "x", c, std::nullopt, std::nullopt, false)}), c), sources);

    // Each variant changes one thing in a payload that is otherwise valid, so that each error has
    // a single cause.
    Json archived_action = good;
    archived_action["actions"][0]["work_id"] = archived;
    Json bad_quote = good;
    bad_quote["citations"][0]["quote"] = "不在原文中";
    Json prepared = good;
    // Even a disabled action is refused for a preparation: the list itself has to be empty.
    prepared["actions"] = Json::array({action("task", "x", c, std::nullopt, std::nullopt, false)});
    struct Case {
        std::int64_t id;
        std::int64_t revision;
        const char* decision;
        Json payload;
        const char* error;
    } cases[] = {
        {999, 1, "confirm", good, "not found: 专家整理草稿"},
        {organize, 2, "confirm", good, "草稿已更新或处理，请刷新"},
        {organize, 1, "Confirm", good, "审阅动作无效"},
        {organize, 1, "confirm", bad_quote, "引文与原始记录不匹配"},
        {organize, 1, "save", Json::object(), "专家整理输出格式无效"},
        {organize, 1, "confirm", archived_action, "所选项目已归档，请选择其他项目或先恢复项目"},
        {prepare, 1, "save", prepared, "会前准备不创建承诺；请先移除动作或通过交流整理发起跟进"},
    };
    // The cases share one draft and run one after another. They work only because no refusal
    // changes its status or revision.
    for (const Case& c : cases) EXPECT_EQ(f.review(c.id, c.revision, c.decision, c.payload)["error"], c.error) << c.error;
    // Counts all tables that a confirmation writes to, so work done halfway before an error would
    // show up here.
    for (const char* table : {"kol_insights", "tasks", "kol_actions", "activity_events", "kol_projects"}) {
        EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
    }
    EXPECT_EQ(f.text("SELECT group_concat(status || revision, ',') FROM kol_drafts"), "pending1,pending1");

    // A deleted source refuses the confirmation (the cascade has not rejected it here).
    f.db([](Connection& c) { c.execute("INSERT INTO knowledge_deleted_sources VALUES('kol_note:1', 1)"); });
    EXPECT_EQ(f.review(organize, 1, "confirm", good)["error"], "分析依据已被删除，请根据当前资料重新分析");
    f.db([](Connection& c) { c.execute("DELETE FROM knowledge_deleted_sources"); });

    // Save keeps it pending with the checked payload; reject takes any payload.
    Json edited = good;
    // Time and basis are edited together, because "unknown" would contradict a set time.
    edited["actions"][0]["at"] = at;
    edited["actions"][0]["time_basis"] = "explicit";
    const Json saved = f.review(organize, 1, "save", edited)["ok"];
    EXPECT_EQ(saved["status"], "pending");
    // Saving raises the revision too, so the rejection below must name 2 and not 1.
    EXPECT_EQ(saved["revision"], 2);
    EXPECT_TRUE(saved["decided_at"].is_null());
    EXPECT_EQ(Json::parse(saved["payload_json"].get<std::string>())["actions"][0]["at"], at);
    // The payload here is a bare string, which a save or confirmation would refuse.
    EXPECT_EQ(f.review(organize, 2, "reject", "not a payload")["ok"]["status"], "rejected");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST(KolDrafts, CrossExpertFollowUpsBelongToTheOneExpertTheyCite) {
    DraftFixture f;
    const std::int64_t work = f.add_work("共识");
    const std::int64_t li = f.add_expert("李医生")["id"];
    const std::int64_t wang = f.add_expert("王医生")["id"];
    // Notes 1 and 2 belong to one expert and note 3 to the other. Ownership of an action is worked
    // out from the notes it cites, as the draft itself names no expert.
    const std::vector<Evidence> sources{DraftFixture::note_source(1, li, "李医生：指南更新"),
                                        DraftFixture::note_source(2, li, "李医生：再谈指南"),
                                        DraftFixture::note_source(3, wang, "王医生：指南滞后")};
    // Two citations of the same expert still make one owner, whereas the second list below mixes
    // two experts and so has none.
    Json two_of_li = cite(1, "指南更新");
    two_of_li.push_back(cite(2, "再谈指南")[0]);
    Json both = cite(1, "指南更新");
    both.push_back(cite(3, "指南滞后")[0]);
    const Json body = payload(Json::array(), Json::array({action("task", "李", two_of_li, std::nullopt, work),
                                                          action("task", "共同", both, at, work)}),
                              both);
    const std::int64_t shared = f.add_draft(std::nullopt, "synthesize", body, sources);
    // A second draft, owned by one expert, gives the filter on expertId something to tell apart.
    f.add_draft(li, "prepare", payload(Json::array(), Json::array(), two_of_li), sources);

    // Filtering by expert leaves out the shared draft, although it cites that expert's notes.
    EXPECT_EQ(f.ok("list_kol_drafts", {{"expertId", li}}).size(), 1u);
    const Json all = f.ok("list_kol_drafts", {{"expertId", nullptr}});
    ASSERT_EQ(all.size(), 2u);
    // The shared draft was added first but is listed second, and having no expert it has no name.
    EXPECT_TRUE(all[1]["name"].is_null());

    ASSERT_TRUE(f.review(shared, 1, "confirm", body).contains("ok"));
    // group_concat skips NULL, so the shared action would disappear from the list without IFNULL.
    // The subquery fixes the order of the rows.
    EXPECT_EQ(f.text("SELECT group_concat(IFNULL(expert_id, 'shared'), ',') FROM (SELECT expert_id FROM kol_actions "
                     "ORDER BY id)"),
              fmt::format("{},shared", li));
    // Both actions name the same work, but only the one with a single owner links an expert to it.
    EXPECT_EQ(f.text("SELECT group_concat(expert_id, ',') FROM kol_projects"), fmt::format("{}", li));
    // Being cited in the shared action does not make it this expert's follow-up.
    EXPECT_EQ(f.ok("list_kol_followups", {{"expertId", wang}}), Json::array());
    const Json open = f.ok("list_kol_followups", {{"expertId", nullptr}});
    ASSERT_EQ(open.size(), 2u);
    // The untimed task comes first, so the shared one with a time is second. It carries a fixed
    // label where an expert's name would stand.
    EXPECT_EQ(open[1]["name"], "跨专家跟进");
    EXPECT_EQ(f.text("SELECT group_concat(revision, ',') FROM kol_experts"), "1,1");  // synthesize keeps summaries
}

}  // namespace
}  // namespace qalo
