/*
 * Runs the job dispatcher against short fake bodies so that tests decide when a job ends and how.
 * A test posts a request with start, the dispatcher calls the body listed in fake_jobs, and a
 * translate_text body waits in the gate until the test opens it, while the other bodies return or
 * throw at once. The gate is one object for the whole process, since bodies are plain functions
 * with no room for state, so the fixture resets it before a test and opens it afterwards.
 */
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <sqlite3.h>

#include "jobs/job_progress.hpp"
#include "support/command_fixture.hpp"
#include "support/eventually.hpp"

namespace qalo::testing {

// Holds the bodies of translate_text until released; counts who entered.
class BodyGate {
public:
    static BodyGate& instance() {
        static BodyGate gate;
        return gate;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        open_ = false;
        entered_ = 0;
    }
    void pass() {
        std::unique_lock lock(mutex_);
        // Counted before waiting, so entered() covers bodies that are still held.
        ++entered_;
        wake_.notify_all();
        // Returns at once when the gate is already open, so bodies that start after open() run
        // straight through.
        wake_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        wake_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
    int entered_ = 0;
};

inline Json held_body(CommandContext&, const JobRequest& request) {
    // Reported before entering the gate: once a test sees the entry, the progress is already there
    // to read.
    report_job_progress(Json{{"stage", "held"}, {"file", request.args.value("input", "")}});
    BodyGate::instance().pass();
    return request.args;
}
inline Json echo_body(CommandContext&, const JobRequest& request) { return request.args; }
inline Json failing_body(CommandContext&, const JobRequest&) { throw std::runtime_error("模型调用失败"); }
// An int is not a std::exception, so a handler for that type alone would miss it.
inline Json crashing_body(CommandContext&, const JobRequest&) { throw 42; }
inline Json database_failing_body(CommandContext&, const JobRequest&) {
    throw DbError::sqlite("UNIQUE constraint failed: reports.id", SQLITE_CONSTRAINT_UNIQUE);
}
inline Json system_failing_body(CommandContext&, const JobRequest&) {
    throw std::runtime_error("无法读取 ZIP 压缩包：No such file or directory (os error 2)");
}

// A null body marks a kind as unavailable, and the text beside it goes into the refusal.
inline constexpr JobSpec fake_jobs[] = {
    {JobKind::TranslateText, &held_body, ""},
    {JobKind::RunAnalysisNow, &echo_body, ""},
    {JobKind::GenerateReport, &echo_body, ""},
    {JobKind::RetryReport, &failing_body, ""},
    {JobKind::AnalyzeKol, &crashing_body, ""},
    {JobKind::RetryAnalysisRun, &database_failing_body, ""},
    {JobKind::OrganizeInboxItem, &system_failing_body, ""},
    {JobKind::GenerateBrief, nullptr, "每日简报生成"},
};

// The real dispatcher with the fake bodies above; the gate opens at the end.
class JobsFixture : public ::testing::Test, public CommandFixture {
public:
    JobsFixture() {
        BodyGate::instance().reset();
        install_jobs(fake_jobs);
    }
    // Runs before the base classes are destroyed, so held bodies are let go while CommandFixture
    // still exists.
    ~JobsFixture() { BodyGate::instance().open(); }

    static Json translate(const std::string& input) {
        return Json{{"request", {{"command", "translate_text"}, {"args", {{"input", input}, {"style", "written"}}}}}};
    }

    Json start(const Json& args) { return invoke("start_ai_job", args); }

    Json job(std::int64_t id) { return invoke("get_ai_job", {{"id", id}})["ok"]; }

    // The job's record once it is no longer running.
    Json finished(std::int64_t id) {
        // A timeout is recorded as a failure but does not stop the test; the record returned may
        // then still be running.
        EXPECT_TRUE(eventually([&] { return job(id)["status"] != "running"; })) << "job " << id << " still running";
        return job(id);
    }

    std::int64_t rows(const std::string& where = "1") {
        return db([&](Connection& c) { return *c.query_int("SELECT COUNT(*) FROM ai_jobs WHERE " + where); });
    }
};

}  // namespace qalo::testing
