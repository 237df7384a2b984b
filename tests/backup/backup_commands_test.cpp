#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/settings.hpp"
#include "backup_fixture.hpp"
#include "storage/paths.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

TEST(BackupCommands, FreshInstallationAndRefusals) {
    testing::CommandFixture f;
    const Json first = f.invoke("backup_status");
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    const Json& status = first["ok"];
    EXPECT_EQ(status["config"]["interval_minutes"], 1440);
    EXPECT_EQ(status["state"]["files"], Json::array());
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["restore_pending"], false);
    EXPECT_EQ(status["has_rollback"], false);
    EXPECT_NE(f.invoke("backup_status")["ok"]["config"]["owner"], status["config"]["owner"]);

    EXPECT_EQ(f.invoke("save_backup_settings", {{"directory", ""}, {"enabled", false}, {"intervalMinutes", 29}, {"keepCount", 7}}),
              (Json{{"error", "备份间隔为 30–10080 分钟，保留数量为 1–100 份"}}));
    EXPECT_EQ(f.invoke("create_backup"), (Json{{"error", "请先选择备份文件夹"}}));

    testing::write_whole(validated_data_dir() / "restore-cleanup-warning.json", R"({"token":"x"})");
    EXPECT_EQ(f.invoke("backup_status")["ok"]["state"]["warning"],
              "恢复已完成，临时副本尚未清理完，后台将重试；恢复前副本保持保留。");
    EXPECT_EQ(f.invoke("execute_storage_cleanup", {{"planId", "nope"}})["error"].get<std::string>().find("清理计划不存在或已过期") !=
                  std::string::npos,
              true);
}

}  // namespace
}  // namespace qalo
