// The real program meeting restore journals it cannot use: it serves its page every time,
// on the current data where nothing can have been moved, and with the data closed (saying
// why) where the disk shows a swap cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backup_fixture.hpp"
#include "support/ipc_client.hpp"
#include "support/running_program.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RunningProgram;

struct Served {
    nlohmann::json status;
    nlohmann::json setting;  // a call that needs the database
};

// One start: reachable, the backup section's status and a database call, then a clean stop.
Served start_once(RunningProgram& program) {
    program.start();
    const std::string url = program.launch_url();
    EXPECT_FALSE(url.empty()) << "no launch URL";
    Served served;
    if (!url.empty()) {
        auto client = testing::IpcClient::connected(url);
        served.status = client->call("backup_status", nlohmann::json::object());
        served.setting = client->call("app_settings_get", {{"key", "marker"}});
    }
    ::kill(program.pid_, SIGTERM);
    EXPECT_EQ(RunningProgram::wait_exit(program.pid_, std::chrono::seconds(15)), 0);
    program.pid_ = -1;
    return served;
}

TEST(RestoreStartUp, DamagedJournalNeverKeepsThePageAway) {
    const struct {
        const char* label;
        bool cut_short;
    } cases[] = {{"nothing moved", false}, {"a swap cut short", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir dir;
        RunningProgram program(dir / ".test-runtime" / "run");
        start_once(program);
        const fs::path data = program.run_dir_ / "appdata" / "QaloDesktop";
        ASSERT_TRUE(fs::exists(data / "qalo-desktop.db"));
        const fs::path work = data / ".restore-6a0a9c35-2f3e-4c0b-9d5e-1f1f1f1f1f1f";
        if (c.cut_short) {
            fs::create_directories(work / "previous");
            fs::create_directories(work / "ready-0b0a9c35-2f3e-4c0b-9d5e-1f1f1f1f1f1f");
            testing::write_whole(work / "previous" / "attachments", "");
        }
        testing::write_whole(data / "restore-pending.json", "{");
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            const Served served = start_once(program);
            ASSERT_TRUE(served.status.contains("ok")) << served.status.dump();
            const nlohmann::json& status = served.status["ok"];
            EXPECT_THAT(status["restore_error"].get<std::string>(), HasSubstr("恢复日志损坏"));
            EXPECT_EQ(status["restore_blocked"], c.cut_short);
            EXPECT_EQ(served.setting.contains("ok"), !c.cut_short) << served.setting.dump();
            EXPECT_EQ(fs::exists(data / "restore-pending.json"), c.cut_short);
        }
    }
}

}  // namespace
}  // namespace qalo
