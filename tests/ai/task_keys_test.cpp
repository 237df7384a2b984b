#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "analysis/analysis_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"

// Which key each task's model call carries, through the real dispatcher and job runner.
namespace qalo {
namespace {

using testing::AnalysisFixture;

// The job request that runs the task, with the records it needs besides a work with a task.
using Arrange = std::function<Json(AnalysisFixture&, std::int64_t work)>;

Json job_request(const std::string& command, Json args) {
    return Json{{"command", command}, {"args", std::move(args)}};
}

struct TaskCase {
    const char* kind;
    Arrange arrange;
};

const std::vector<TaskCase>& task_cases() {
    static const std::vector<TaskCase> cases = {
        {"translation", [](AnalysisFixture&, std::int64_t) {
             return job_request("translate_text", {{"input", "今天下午三点开会"}, {"style", "written"}});
         }},
        {"global_analysis", [](AnalysisFixture&, std::int64_t) { return job_request("run_analysis_now", Json::object()); }},
        {"work_draft", [](AnalysisFixture&, std::int64_t work) {
             return job_request("start_workspace_work_draft", {{"workId", work}});
         }},
        {"daily_brief", [](AnalysisFixture&, std::int64_t) {
             return job_request("generate_brief", {{"date", "2030-01-01"}, {"periodStart", 1893369600},
                                                   {"periodEnd", 1893456000}, {"todayStart", 1893456000},
                                                   {"todayEnd", 1893542400}, {"locale", "zh-CN"}});
         }},
        {"weekly_report", [](AnalysisFixture&, std::int64_t) { return job_request("generate_report", {{"kind", "weekly"}}); }},
        {"workbench_qa", [](AnalysisFixture& f, std::int64_t) {
             const Json session = f.ok("create_qa_session", {{"title", ""}, {"scope", Json::array()},
                                                             {"expertId", nullptr}})["id"];
             const Json turn = f.ok("queue_qa_question", {{"sessionId", session}, {"question", "评审会在哪天？"},
                                                          {"scope", Json::array()}, {"expertId", nullptr}})["id"];
             return job_request("ask_workbench", {{"turnId", turn}, {"locale", "zh-CN"}});
         }},
        {"kol_analysis", [](AnalysisFixture& f, std::int64_t) {
             const std::int64_t expert = f.add_expert("李医生");
             f.add_note(expert, std::nullopt, "李医生认为入组标准过严，需要更多真实世界证据");
             return job_request("analyze_kol", {{"expertId", expert}, {"purpose", "organize"}});
         }},
    };
    return cases;
}

// Every task started in the given mode with no key stored; the vendor's requests afterwards.
std::vector<test::RecordedRequest> run_without_stored_key(const TaskCase& task, bool isolated) {
    test::FakeVendor vendor;
    AnalysisFixture f;
    f.env.env.set("QALO_ISOLATED_TEST", isolated ? std::optional<std::string>("1") : std::nullopt);
    testing::route_to_fake_vendor(f, vendor, {task.kind}, false);
    const std::int64_t work = f.add_work("真实世界研究");
    f.add_task(work, "评审会议安排在周五下午");
    vendor.script({{200, testing::chat_completion_body("{}")}});
    const Json started = f.ok("start_ai_job", {{"request", task.arrange(f, work)}});
    EXPECT_TRUE(testing::eventually([&] { return f.ok("get_ai_job", {{"id", started["id"]}})["status"] != "running"; }));
    return vendor.requests();
}

// In isolated test mode no stored key is asked for: every call carries the isolated key.
// Outside it, a task whose connection has no key calls no model.
TEST(TaskKeys, IsolatedModeGivesEveryTaskTheIsolatedKey) {
    for (const TaskCase& task : task_cases()) {
        SCOPED_TRACE(task.kind);
        const auto isolated = run_without_stored_key(task, true);
        if (isolated.empty()) {
            ADD_FAILURE() << "no model call";
        } else {
            EXPECT_EQ(isolated.front().headers.at("authorization"), "Bearer " + isolated_test_api_key());
        }
        EXPECT_TRUE(run_without_stored_key(task, false).empty());
    }
}

}  // namespace
}  // namespace qalo
