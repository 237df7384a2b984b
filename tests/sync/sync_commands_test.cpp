/*
 * Drives the sync commands by name through a command fixture and compares the JSON replies, which
 * hold either `ok` with a value or `error` with a sentence. One test asks an installation with no
 * folder connected for its defaults and refusals; the other takes an empty temporary folder from
 * probe to connection to a run. Calls within a test share one fixture, so their order matters:
 * later checks read the state that earlier commands left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/paths.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

Json error(const std::string& text) { return Json{{"error", text}}; }

TEST(SyncCommands, FreshInstallationAndRefusals) {
    testing::CommandFixture f;
    const Json status = f.invoke("sync_status")["ok"];
    EXPECT_EQ(status["state"],
              (Json{{"phase", ""}, {"last_attempt", 0}, {"last_success", 0}, {"last_error", ""}, {"last_uploaded", 0},
                    {"last_applied", 0}, {"conflicts", 0}}));
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["config"]["interval_minutes"], 180);
    EXPECT_EQ(status["config"]["enabled"], true);
    // Reading the status settles no device id here: two calls in a row answer with different ones.
    EXPECT_NE(f.invoke("sync_status")["ok"]["config"]["device_id"], status["config"]["device_id"]);

    // The upper bound is inclusive: 10080 minutes (7 × 24 × 60) is accepted below, one more is
    // refused.
    EXPECT_EQ(f.invoke("save_sync_schedule", {{"enabled", true}, {"intervalMinutes", 10081}}),
              error("同步间隔需要在 5–10080 分钟之间"));
    EXPECT_EQ(f.invoke("save_sync_schedule", {{"enabled", false}, {"intervalMinutes", 10080}})["ok"]["interval_minutes"],
              10080);
    EXPECT_EQ(f.invoke("make_sync_ai_primary"), error("请先连接同步文件夹"));
    EXPECT_EQ(f.invoke("run_sync_now"), error("请先连接同步文件夹"));
    // The phase was empty at the start, so a refusal for want of a folder also shows in the stored
    // state, not just in the reply.
    EXPECT_EQ(f.invoke("sync_status")["ok"]["state"]["phase"], "failed");
    EXPECT_EQ(f.invoke("list_sync_conflicts"), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(f.invoke("resolve_sync_conflict", {{"id", "x"}, {"choice", "both"}}),
              error("请选择保留本机版本或同步文件夹版本"));
    // Only the start of the text is compared, enough to show which argument was refused.
    EXPECT_THAT(f.invoke("connect_sync_folder", {{"directory", "/tmp"}, {"mode", "sideways"}})["error"].get<std::string>(),
                ::testing::StartsWith("invalid args `mode`"));
    EXPECT_THAT(f.invoke("probe_sync_folder", {{"directory", 7}})["error"].get<std::string>(),
                ::testing::StartsWith("invalid args `directory`"));
    EXPECT_EQ(f.invoke("probe_sync_folder", {{"directory", validated_data_dir().string()}}),
              error("同步文件夹须与应用数据、安装目录和工作目录分开，且不能相互包含"));
}

TEST(SyncCommands, ProbeConnectAndRun) {
    testing::CommandFixture f;
    testing::TempDir cloud;
    const std::string folder = cloud.path().string();
    EXPECT_EQ(f.invoke("probe_sync_folder", {{"directory", folder}}),
              (Json{{"ok", {{"kind", "empty"}, {"entries", 0}, {"dataset_id", ""}, {"generation", ""}}}}));
    // An empty folder has no data to take over, so this direction is refused; the same folder must
    // still accept the opposite one next.
    EXPECT_EQ(f.invoke("connect_sync_folder", {{"directory", folder}, {"mode", "use_folder"}}),
              error("当前文件夹状态与选择的数据方向不一致，请重新检查"));
    const Json connected = f.invoke("connect_sync_folder", {{"directory", folder}, {"mode", "initialize_from_local"}});
    // Stops the test here on failure, since the lines below index into `ok` of a const value,
    // where a missing key is not allowed.
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    EXPECT_EQ(connected["ok"]["phase"], "connected");
    EXPECT_EQ(connected["ok"]["summary"], (Json{{"uploaded", 1}, {"applied", 0}, {"pending", 0}, {"conflicts", 0}}));
    const Json probe = f.invoke("probe_sync_folder", {{"directory", folder}})["ok"];
    EXPECT_EQ(probe["kind"], "existing");
    EXPECT_EQ(probe["dataset_id"], connected["ok"]["dataset_id"]);
    // The test edits nothing after connecting, yet this is 1 again: do not read it as a number of
    // changed records.
    EXPECT_EQ(f.invoke("run_sync_now")["ok"]["uploaded"], 1);
    const Json status = f.invoke("sync_status")["ok"];
    EXPECT_EQ(status["state"]["phase"], "idle");
    EXPECT_EQ(status["config"]["directory"], folder);
    EXPECT_EQ(f.invoke("make_sync_ai_primary")["ok"]["ai_primary"], true);
}

}  // namespace
}  // namespace qalo
