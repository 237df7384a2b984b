/*
 * Drives the scheduler service against a test database and job runner, with a clock that the tests
 * move by hand. A tick asks for the data directory, works out what is due, starts jobs and stamps
 * the schedule state; the tests then read the job rows and the stamps back from the database. Most
 * call tick() directly, and the last one lets a supervisor run the service's own loop.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/supervisor.hpp"
#include "jobs/jobs_fixture.hpp"
#include "scheduler/scheduler_service.hpp"
#include "support/manual_clock.hpp"

namespace qalo {
namespace {

using testing::BodyGate;
using testing::eventually;

// Sunday 2025-06-08 17:00 in Shanghai: the daily analysis and the weekly report are due.
constexpr std::int64_t sunday_five = 1'749'373'200;

class SchedulerTest : public testing::JobsFixture {
protected:
    SchedulerTest() { zone.set("TZ", "Asia/Shanghai"); }

    SchedulerService service(SchedulerService::Hooks hooks = {}) {
        if (!hooks.data_dir) hooks.data_dir = [] { return std::filesystem::path("/data"); };
        return SchedulerService(state.db, state.jobs, clock, std::move(hooks));
    }

    // Translations are left out because one test uses them to occupy the job runner. The id order
    // shows which job was started first.
    std::vector<std::string> started() {
        return db([](Connection& c) {
            std::vector<std::string> out;
            Statement rows = c.query("SELECT command || ' ' || args_json FROM ai_jobs "
                                     "WHERE command != 'translate_text' ORDER BY id");
            while (rows.step()) out.push_back(rows.get_text(0));
            return out;
        });
    }

    // A stamp never written reads as "-", so an untouched schedule gives "- -". If either state
    // table had no row, the join would be empty and the result "", which keeps a missing row
    // distinct from a missing stamp.
    std::string stamps() {
        return db([](Connection& c) {
            return c.query_text("SELECT IFNULL(a.last_daily_local_date, '-') || ' ' || "
                                "IFNULL(r.last_weekly_period_key, '-') FROM analysis_schedule_state a, "
                                "report_schedule_state r")
                .value_or("");
        });
    }

    testing::EnvGuard zone;
    testing::ManualClock clock{sunday_five};
};

// These are compared as exact text, so the key order and spacing of the stored JSON matter. The
// period spans 1749373200 - 1748768400 = 604,800 seconds, one week.
const std::vector<std::string> due_on_sunday = {
    R"(run_analysis_now {"trigger":"daily"})",
    R"(generate_report {"kind":"weekly","periodEnd":1749373200,"periodStart":1748768400})",
};

TEST_F(SchedulerTest, StartsTheDueAnalysisAndReportOnceEach) {
    SchedulerService scheduler = service();
    scheduler.tick();
    EXPECT_EQ(started(), due_on_sunday);
    EXPECT_EQ(stamps(), "2025-06-08 weekly:2025-06-08T17:00");
    // Waiting first means that a job still running cannot be the reason why the second tick starts
    // nothing; the stamps must be.
    state.jobs.wait_idle();
    clock.advance(60);
    scheduler.tick();
    EXPECT_EQ(started().size(), 2u);
}

TEST_F(SchedulerTest, ARefusedStartIsToldOnceAndTriedAgainAtTheNextTick) {
    // These translations stay unfinished until the gate opens, and while they are held both
    // scheduled starts are refused.
    for (int i = 0; i < 4; ++i) start(translate("held " + std::to_string(i)));
    std::vector<std::string> told;
    SchedulerService::Hooks hooks;
    hooks.refused = [&told](const std::string& title, const std::string& reason) {
        told.push_back(title);
        EXPECT_FALSE(reason.empty());
    };
    SchedulerService scheduler = service(std::move(hooks));
    scheduler.tick();
    EXPECT_TRUE(started().empty());
    // A refused start must leave no stamp, or the next tick would take the work as done and never
    // retry it.
    EXPECT_EQ(stamps(), "- -");
    clock.advance(60);
    scheduler.tick();
    EXPECT_EQ(told, (std::vector<std::string>{"定时秘书分析未能开始，将在下一分钟重试",
                                              "定时周期报告未能开始，将在下一分钟重试"}));

    BodyGate::instance().open();
    state.jobs.wait_idle();
    clock.advance(60);
    scheduler.tick();
    // The clock now stands at 17:02, yet the report still ends at 17:00: its period comes from the
    // slot, not from the time of the successful try.
    EXPECT_EQ(started(), due_on_sunday);
}

TEST_F(SchedulerTest, ADataDirectoryErrorSkipsOnlyThatTick) {
    int asked = 0;
    SchedulerService scheduler = service({[&asked] {
                                              if (++asked == 1) throw std::runtime_error("no data directory");
                                              return std::filesystem::path("/data");
                                          },
                                          {}});
    scheduler.tick();
    EXPECT_TRUE(started().empty());
    // The clock has not moved, so the same work is still due; the exception must neither leave
    // tick() nor stamp anything.
    scheduler.tick();
    EXPECT_EQ(started(), due_on_sunday);
}

TEST_F(SchedulerTest, LeavesDueWorkToThePrimaryDeviceAndToLandedBodies) {
    // The empty first hook gets the default directory from service(); the second answers false,
    // which must hold back both jobs.
    service({{}, [](const std::filesystem::path&) { return false; }}).tick();
    // A null body marks a job as not runnable yet. The scheduler must leave such work unstamped,
    // so that it is still due once a body exists.
    static constexpr JobSpec unlanded[] = {{JobKind::RunAnalysisNow, nullptr, "秘书证据分析"},
                                           {JobKind::GenerateReport, nullptr, "周报与月报生成"}};
    install_jobs(unlanded);
    service().tick();
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(stamps(), "- -");
}

TEST_F(SchedulerTest, ADueAnalysisRunsThroughItsBody) {
    install_jobs(commands::job_table());
    service().tick();
    EXPECT_EQ(started(), due_on_sunday);
    state.jobs.wait_idle();
    EXPECT_EQ(db([](Connection& c) { return c.query_int("SELECT count(*) FROM analysis_runs WHERE trigger='daily'"); }),
              1);
}

TEST_F(SchedulerTest, TheLoopTicksAtOnceAndStopsWhenAsked) {
    ServiceSupervisor supervisor;
    SchedulerService::Hooks hooks;
    hooks.data_dir = [] { return std::filesystem::path("/data"); };
    supervisor.start(std::make_unique<SchedulerService>(state.db, state.jobs, clock, std::move(hooks)));
    // The manual clock never advances here, so both jobs can appear only if the loop ticks without
    // first waiting for time to pass.
    EXPECT_TRUE(eventually([&] { return started().size() == 2; }));
    supervisor.stop();
}

}  // namespace
}  // namespace qalo
