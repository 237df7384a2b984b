/*
 * Runs expert analysis as a background job from the command down to the stored draft, with a
 * scripted reply in place of the model. The job gathers evidence, sends it with the purpose, and
 * saves the answer as a pending draft; records appear only when that draft is confirmed by a
 * second command. An answer that breaks the rules does not fail the job but is saved as a fallback
 * draft. Requests that cannot be served fail before the model is called.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kol/kol_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"

namespace qalo {
namespace {

using test::FakeReply;

constexpr std::int64_t at = 1893456000;  // 2030-01-01

std::string chat(const std::string& content) {
    return testing::chat_completion_body(content);
}

// The real dispatcher and job table, with `kol_analysis` routed to the fake vendor.
struct AnalysisFixture : testing::KolFixture {
    // The vendor member is already built when this body runs, so the route can refer to it.
    AnalysisFixture() {
        env.env.set("QALO_ISOLATED_TEST", "1");
        testing::route_to_fake_vendor(*this, vendor, {"kol_analysis"});
    }

    // The job's record once it has ended.
    Json analyze(const Json& expert, const std::string& purpose) {
        const Json started = ok("start_ai_job", {{"request", {{"command", "analyze_kol"},
                                                              {"args", {{"expertId", expert}, {"purpose", purpose}}}}}});
        Json job;
        // The command returns at once with an id, so the job is polled until it leaves the running
        // state. The lambda writes to job by reference, which makes the last poll the return
        // value. ASSERT_TRUE cannot be used in a function that returns a value; after a timeout
        // the caller sees a job that is still running and fails on its status.
        EXPECT_TRUE(testing::eventually([&] {
            job = ok("get_ai_job", {{"id", started["id"]}});
            return job["status"] != "running";
        }));
        return job;
    }

    Json draft(std::int64_t id) {
        // A null expertId lists the drafts of all experts, including those that belong to none. An
        // unknown id yields null.
        for (const Json& row : ok("list_kol_drafts", {{"expertId", nullptr}})) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }

    test::FakeVendor vendor;
};

Json cite(const std::string& source, const std::string& quote) {
    return Json::array({{{"source_id", source}, {"quote", quote}}});
}

// The time and its basis must agree, so the basis is derived: a null time gives "unknown", a set
// one "explicit". Only a waiting action names a person to wait for.
Json action(const std::string& kind, const std::string& title, const Json& citations, Json when, Json work = nullptr) {
    return Json{{"enabled", true},        {"kind", kind},
                {"title", title},         {"work_id", work},
                {"notes", "来自交流"},     {"waiting_for", kind == "waiting" ? "李医生" : ""},
                {"at", when},             {"time_basis", when.is_null() ? "unknown" : "explicit"},
                {"time_reason", ""},      {"citations", citations}};
}

TEST(KolAnalysis, AnAnalysisDraftsFromTheEvidenceAndIsConfirmedIntoRecords) {
    AnalysisFixture f;
    const std::int64_t work = f.add_work("真实世界研究");
    const Json expert = f.add_expert("李医生", Json::array({work}));
    // The quote used below is a literal part of this note. Changing one without the other would
    // break the citation check.
    const Json note = f.ok("capture_kol_note", f.note_args(expert["id"], "李医生认为入组标准过严，需要更多真实世界证据"));
    const std::string source = fmt::format("kol_note:{}", note["id"].get<std::int64_t>());
    const Json c = cite(source, "入组标准过严");
    // A complete answer with one action of each kind. The inbox action is the one without a time,
    // and only the task is tied to a work.
    const Json answer{
        {"summary", "入组是主要障碍"},
        {"insights", Json::array({{{"title", "入组障碍"}, {"categories", {"practice_barrier"}},
                                   {"observation", "入组标准过严"}, {"implication", ""}, {"uncertainty", ""},
                                   {"next_question", "哪些标准可放宽？"}, {"citations", c}}})},
        {"actions", Json::array({action("task", "整理入组标准", c, at, work), action("waiting", "等反馈", c, at),
                                 action("calendar", "回访", c, at), action("inbox", "记下想法", c, nullptr)})},
        {"citations", c}};
    // The reply is wrapped in a Markdown code fence, as models often do, and must still be read as
    // JSON.
    f.vendor.script({FakeReply{200, chat("```json\n" + answer.dump() + "\n```")}});

    const Json job = f.analyze(expert["id"], "organize");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    const std::int64_t draft_id = job["result"]["draft_id"];
    EXPECT_EQ(job["result"]["expert_id"], expert["id"]);

    // The model saw the purpose, the expert and the note among the evidence.
    const Json sent = Json::parse(f.vendor.requests().back().body);
    // The content of the last message is itself a JSON document held in a string, so it takes a
    // second parse.
    const Json input = Json::parse(sent["messages"].back()["content"].get<std::string>());
    EXPECT_EQ(input["purpose"], "organize");
    EXPECT_EQ(input["expert_id"], expert["id"]);
    EXPECT_EQ(input["locale"], "zh-CN");
    std::vector<std::string> ids;
    for (const Json& s : input["evidence"]["sources"]) ids.push_back(s["id"]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), source), ids.end());
    // The work arrives as evidence through the expert's link to it, since the note does not
    // mention it.
    EXPECT_NE(std::find(ids.begin(), ids.end(), fmt::format("work:{}", work)), ids.end());

    const Json pending = f.draft(draft_id);
    EXPECT_EQ(pending["status"], "pending");
    EXPECT_EQ(pending["name"], "李医生");
    const Json payload = Json::parse(pending["payload_json"].get<std::string>());
    // The draft stores the whole answer without changes once the fence is gone.
    EXPECT_EQ(payload, answer);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 0);  // nothing until confirmed

    const Json confirmed =
        f.ok("review_kol_draft", {{"id", draft_id}, {"revision", 1}, {"decision", "confirm"}, {"payload", payload}});
    EXPECT_EQ(confirmed["status"], "confirmed");
    // One insight and four actions give one row in each of these tables, and each action also
    // leaves its own row in kol_actions.
    for (const char* table : {"kol_insights", "tasks", "waiting_items", "calendar_events", "inbox_items"}) {
        EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM {}", table)), 1) << table;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_actions"), 4);
    EXPECT_EQ(f.ok("list_kol_experts")[0]["summary"], "入组是主要障碍");
    EXPECT_EQ(f.ok("list_kol_followups", {{"expertId", expert["id"]}}).size(), 4u);

    // A preparation that proposes actions is kept as a fallback and can only be rejected.
    f.vendor.script({FakeReply{200, chat(answer.dump())}});
    const Json prepared = f.analyze(expert["id"], "prepare");
    ASSERT_EQ(prepared["status"], "completed") << prepared.dump();
    const Json fallback = f.draft(prepared["result"]["draft_id"]);
    const Json kept = Json::parse(fallback["payload_json"].get<std::string>());
    // Comparing rfind with position 0 tests for a prefix. The summary opens with the reason, and
    // the proposed actions are dropped from the payload.
    EXPECT_EQ(kept["summary"].get<std::string>().rfind("回答已保留，待核对：会前准备的 actions 必须为空", 0), 0u);
    EXPECT_EQ(kept["actions"], Json::array());
    // The refusal asks for 1 to 6 sources that can be checked for each conclusion. Rejecting the
    // same payload works, because a rejection needs no valid content.
    EXPECT_EQ(f.invoke("review_kol_draft", {{"id", fallback["id"]}, {"revision", 1}, {"decision", "confirm"},
                                            {"payload", kept}})["error"],
              "每项结论需要 1–6 个可核对来源");
    EXPECT_EQ(f.ok("review_kol_draft", {{"id", fallback["id"]}, {"revision", 1}, {"decision", "reject"},
                                        {"payload", kept}})["status"],
              "rejected");
    // The one task is still the one from the first draft.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST(KolAnalysis, JobsEndWithTheirReasonAndCrossExpertDraftsHaveNoExpert) {
    AnalysisFixture f;
    const Json silent = f.add_expert("王医生");
    struct Case {
        Json expert;
        const char* purpose;
        const char* error;
    } cases[] = {
        {silent["id"], "Organize", "整理方式无效"},
        {999, "organize", "not found: 请先建立专家档案"},
        {silent["id"], "prepare", "请先记录交流或上传可读取的专家资料，AI 将根据已有证据整理"},
    };
    for (const Case& c : cases) {
        const Json job = f.analyze(c.expert, c.purpose);
        EXPECT_EQ(job["status"], "failed");
        EXPECT_EQ(job["error"], c.error);
    }
    // All three jobs ended without a single request to the model.
    EXPECT_TRUE(f.vendor.requests().empty());

    f.ok("capture_kol_note", f.note_args(silent["id"], "王医生谈到随访困难"));
    f.vendor.script({FakeReply{200, chat("随访困难是共性问题。")}});
    // Without an expert the analysis spans all of them, so neither the job's result nor the draft
    // names one.
    const Json job = f.analyze(nullptr, "synthesize");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    EXPECT_TRUE(job["result"]["expert_id"].is_null());
    const Json row = f.draft(job["result"]["draft_id"]);
    EXPECT_TRUE(row["expert_id"].is_null());
    // Plain prose is not the expected JSON, yet the job completes and the reply is kept under a
    // summary that starts with the format error.
    EXPECT_EQ(Json::parse(row["payload_json"].get<std::string>())["summary"].get<std::string>().rfind(
                  "回答已保留，待核对：专家整理输出格式无效", 0),
              0u);
}

}  // namespace
}  // namespace qalo
