/*
 * Runs workbench questions end to end: a question is queued as a turn, an ask_workbench job
 * answers it, and the stored turn is read back once the job is no longer running. The model is a
 * fake vendor that replies from a script and keeps the requests, so tests decide the answer and
 * can check what was sent. The replies include sound quotes, a false quote, prose and a server
 * error, and the tests follow each into the stored answer or error. Failed storage and a source
 * deleted during the model call are covered as well.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/deleted_sources.hpp"
#include "qa/qa_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"

namespace qalo {
namespace {

using test::FakeReply;
using test::FakeVendor;

FakeReply chat(const std::string& content) {
    return {200, testing::chat_completion_body(content)};
}

// Builds one "fact" claim with one citation and no gaps. The claim's text is fixed; the caller's
// source id and quote decide whether the citation holds.
std::string answer(const std::string& source_id, const std::string& quote) {
    return Json{{"claims", {{{"text", "评审会在周五。"}, {"basis", "fact"},
                             {"citations", {{{"source_id", source_id}, {"quote", quote}}}}}}},
                {"gaps", Json::array()}}
        .dump();
}

// Questions answered by a model on the fake vendor, through the real job runner.
class Answering : public ::testing::Test {
protected:
    Answering() {
        f.env.env.set("QALO_ISOLATED_TEST", "1");
        testing::route_to_fake_vendor(f, vendor, {"workbench_qa"});
        work = f.add_work("发布计划");
        // This title is the source text that the quotes in the tests are checked against, under
        // the id "task:" plus the number returned here.
        task = f.add_task(work, "评审会议安排在周五下午");
        session = f.ok("create_qa_session", {{"title", ""}, {"scope", Json::array()}, {"expertId", nullptr}})["id"];
    }

    // Starts the job and polls until it leaves "running", then returns its last state. The result
    // may be completed or failed, so callers check it. A completed job can still carry a failed
    // turn in its result.
    Json run(std::int64_t turn_id) {
        const Json started = f.ok("start_ai_job", {{"request", {{"command", "ask_workbench"},
                                                                {"args", {{"turnId", turn_id}, {"locale", "en-US"}}}}}});
        Json job;
        EXPECT_TRUE(testing::eventually([&] {
            job = f.ok("get_ai_job", {{"id", started["id"]}});
            return job["status"] != "running";
        }));
        return job;
    }

    // Only records the question and returns the turn's id; the model is not called until a job is
    // started for it.
    std::int64_t queue(const std::string& question) {
        return f.ok("queue_qa_question", {{"sessionId", session}, {"question", question}, {"scope", Json::array()},
                                          {"expertId", nullptr}})["id"];
    }

    Json turn(std::int64_t id) {
        for (const Json& t : f.ok("list_qa_turns", {{"sessionId", session}})) {
            if (t["id"] == id) return t;
        }
        return nullptr;
    }

    // The index counts the vendor's requests from the first one in the test. The user message is
    // itself JSON held in a string, hence the second parse; null means there was no user message.
    Json sent_input(std::size_t request) {
        const Json body = Json::parse(vendor.requests().at(request).body);
        for (const Json& message : body["messages"]) {
            if (message["role"] == "user") return Json::parse(message["content"].get<std::string>());
        }
        return nullptr;
    }

    FakeVendor vendor;
    testing::QaFixture f;
    std::int64_t work = 0, task = 0;
    Json session;
};

TEST_F(Answering, ClaimsQuoteTheirSourcesAndHistoryCarriesOver) {
    const std::string source = fmt::format("task:{}", task);
    // The first quote is the beginning of the task's title; the second appears in no source, so
    // the two turns take different paths through the quote check.
    vendor.script({chat(answer(source, "评审会议安排在周五")), chat(answer(source, "会议改到周一"))});

    const std::int64_t first = queue("评审会议是什么时候？");
    const Json job = run(first);
    ASSERT_EQ(job["status"], "completed") << job.dump();
    EXPECT_EQ(job["result"]["session_id"], session);
    const Json done = turn(first);
    EXPECT_EQ(done["status"], "completed");
    const Json stored = Json::parse(done["answer_json"].get<std::string>());
    EXPECT_EQ(stored["claims"][0]["citations"][0], (Json{{"source_id", source}, {"quote", "评审会议安排在周五"}}));
    EXPECT_EQ(done["document"]["title"], "评审会议是什么时候？");
    EXPECT_EQ(done["document"]["sections"][0]["title"], "回答");
    const Json pack = Json::parse(done["evidence_json"].get<std::string>());
    bool located = false;
    // The stored evidence must say where the source lives, so that a citation can lead back to its
    // work item.
    for (const Json& s : pack["sources"]) {
        if (s["id"] == source) located = s["location"]["available"] == true && s["location"]["work_id"] == work;
    }
    EXPECT_TRUE(located);

    const Json input = sent_input(0);
    EXPECT_EQ(testing::keys_of(input),
              (std::vector<std::string>{"evidence", "history_context_only", "local_time", "locale", "question"}));
    EXPECT_EQ(input["locale"], "en-US");
    EXPECT_EQ(input["history_context_only"], Json::array());
    const Json body = Json::parse(vendor.requests().at(0).body);
    // rfind from position 0 can match only at the very start, so this checks a prefix without
    // searching the whole prompt.
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind("# Workbench evidence Q&A contract v1", 0), 0u);

    // A quote that is not in its source is refused by the contract; the raw answer is kept.
    const std::int64_t second = queue("那之后呢？");
    // A false quote does not fail the job: the turn completes with a claim of basis "unknown", no
    // citations, and the reason among the gaps.
    EXPECT_EQ(run(second)["status"], "completed");
    const Json fallback = Json::parse(turn(second)["answer_json"].get<std::string>());
    EXPECT_EQ(fallback["claims"][0]["basis"], "unknown");
    EXPECT_EQ(fallback["claims"][0]["citations"], Json::array());
    EXPECT_NE(fallback["gaps"][0].get<std::string>().find("引文与原始记录不匹配"), std::string::npos);
    // Index 1 is the second question's request. Its history holds just the first turn, with the
    // answer exactly as stored.
    const Json history = sent_input(1)["history_context_only"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["question"], "评审会议是什么时候？");
    EXPECT_EQ(history[0]["answer_json"], done["answer_json"]);
}

// The model reads each source's fields as text: a quote of what it read, line break
// and all, is the record's own words and is accepted.
TEST_F(Answering, AQuoteOfWhatTheModelReadWithALineBreakIsAccepted) {
    // char(10) puts a real line break into the notes, which the quote will later run across.
    const std::int64_t noted = f.insert(fmt::format(
        "INSERT INTO tasks (work_id, title, status, notes, created_at, updated_at) VALUES ({}, '场地确认', 'next', "
        "'第一行' || char(10) || '周五下午三点在三楼', 1, 2)",
        work));
    const std::string source = fmt::format("task:{}", noted);
    // This first round only serves to capture the evidence text as the model sees it, so the reply
    // makes no claims.
    vendor.script({chat(R"({"claims":[],"gaps":["先看看"]})")});
    ASSERT_EQ(run(queue("场地在哪里？"))["status"], "completed");
    std::string quote;
    // Kept in a named variable because the loop walks a reference into it, which could outlive a
    // temporary.
    const Json input = sent_input(0);
    for (const Json& shown : input["evidence"]["sources"]) {
        if (shown["id"] != source) continue;
        const std::string text = shown["text"].get<std::string>();
        const std::size_t from = text.find("第一行");
        ASSERT_NE(from, std::string::npos) << text;
        // The second argument is a length, so the distance between the two marks takes the text
        // from the first up to, but not including, the second.
        quote = text.substr(from, text.find("三点") - from);
    }
    // Also fails if the task was not among the sources, since quote would then still be empty.
    ASSERT_EQ(quote, "第一行\n周五下午");

    vendor.script({chat(answer(source, quote))});
    const std::int64_t asked = queue("场地在哪里？");
    ASSERT_EQ(run(asked)["status"], "completed");
    const Json stored = Json::parse(turn(asked)["answer_json"].get<std::string>());
    EXPECT_EQ(stored["claims"][0]["basis"], "fact") << stored.dump();
    EXPECT_EQ(stored["claims"][0]["citations"][0]["quote"], quote);
    EXPECT_EQ(stored["gaps"], Json::array());
}

TEST_F(Answering, FallbackFailureRetryAndAnAnswerThatCannotBeStored) {
    // The first reply is readable but not the JSON asked for and is kept as the answer's text; the
    // second is a server error and fails its turn.
    vendor.script({chat("这不是 JSON"), {500, R"({"error":{"message":"boom"}})"}});
    const std::int64_t prose = queue("随便问问");
    EXPECT_EQ(run(prose)["status"], "completed");
    const Json shown = turn(prose);
    const Json stored = Json::parse(shown["answer_json"].get<std::string>());
    EXPECT_EQ(stored["claims"][0]["text"], "这不是 JSON");
    EXPECT_EQ(shown["document"]["sections"][0]["title"], "回答");
    EXPECT_EQ(shown["document"]["sections"][1]["title"], "尚待补充");
    // A completed turn is not run again.
    const std::size_t calls = vendor.requests().size();
    // The job reports the turn's earlier result, and the unchanged request count shows that the
    // model was not asked.
    EXPECT_EQ(run(prose)["result"]["status"], "completed");
    EXPECT_EQ(vendor.requests().size(), calls);

    const std::int64_t failing = queue("再问一次");
    const Json failed = run(failing);
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(turn(failing)["status"], "failed");
    EXPECT_EQ(turn(failing)["error"], failed["error"]);

    // The same turn is run again: unlike a completed one, a failed turn can be retried. This reply
    // is valid, so what stops it now is storage alone.
    vendor.script({chat(answer(fmt::format("task:{}", task), "评审会议"))});
    f.db([](Connection& c) {
        // Aborts the insert of the readable document. The user sees a general message about
        // saving, not the trigger's own words.
        c.execute("CREATE TRIGGER no_room BEFORE INSERT ON ai_readable_documents BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    });
    const Json unstored = run(failing);
    EXPECT_EQ(unstored["status"], "failed");
    EXPECT_EQ(unstored["error"], "内容不符合要求，未能保存");
    EXPECT_EQ(turn(failing)["status"], "failed");
    EXPECT_EQ(turn(failing)["error"], unstored["error"]);
    // The session is not blocked by it.
    const std::int64_t next = queue("还能继续问吗？");
    f.db([](Connection& c) { c.execute("DROP TRIGGER no_room"); });
    EXPECT_EQ(run(next)["status"], "completed");
    EXPECT_EQ(turn(next)["error"], nullptr);
}

TEST_F(Answering, ASourceDeletedWhileTheModelWorksFailsTheTurnForGood) {
    FakeReply slow = chat(answer(fmt::format("task:{}", task), "评审会议"));
    // Keeps the model call open for 1.5 seconds, which leaves time to delete the source before the
    // answer arrives.
    slow.delay = std::chrono::milliseconds(1500);
    vendor.script({slow});
    const std::int64_t id = queue("评审会议是什么时候？");
    // run() would wait for the end of the job, and this test has to act while it is still going.
    const Json started = f.ok("start_ai_job", {{"request", {{"command", "ask_workbench"}, {"args", {{"turnId", id}}}}}});
    // The evidence is stored before the model answers, so its appearance marks the moment when the
    // sources are fixed but the reply is still pending.
    ASSERT_TRUE(testing::eventually([&] { return turn(id)["evidence_json"].is_string(); }));
    f.db([&](Connection& c) {
        WriteTransaction transaction = begin_immediate(c);
        mark_knowledge_sources_deleted(c, {fmt::format("task:{}", task)});
        commit_transaction(transaction);
    });
    Json job;
    ASSERT_TRUE(testing::eventually([&] {
        job = f.ok("get_ai_job", {{"id", started["id"]}});
        return job["status"] != "running";
    }));
    // The job itself ends normally; the refusal shows in its result and in the turn, which keeps
    // neither answer nor document.
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["result"]["status"], "failed");
    const Json after = turn(id);
    EXPECT_EQ(after["status"], "failed");
    EXPECT_EQ(after["error"], "分析来源已删除，请重新提问");
    EXPECT_EQ(after["answer_json"], nullptr);
    EXPECT_FALSE(after.contains("document"));
}

}  // namespace
}  // namespace qalo
