/*
 * Drives the backup, sync-folder, storage and workspace commands through CommandFixture and
 * compares their JSON replies, which carry either "ok" with a payload or "error" with a Chinese
 * text. Tests set up disk or database state beside the commands, through validated_data_dir() and
 * f.db, and then invoke the command that has to notice it. Folder arguments are checked in stages:
 * an absolute path first, then system trees and write access, then existence and overlap with the
 * application's own folders. One test runs compaction on a second thread while the first keeps
 * using the same shared connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/settings.hpp"
#include "db/connection.hpp"
#include "backup_fixture.hpp"
#include "storage/paths.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

TEST(BackupCommands, FreshInstallationAndRefusals) {
    testing::CommandFixture f;
    const Json first = f.invoke("backup_status");
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    // This refers into `first`, so `first` must stay alive and unchanged. The assertion above also
    // guards the lookup, because indexing a const JSON object by an absent key is undefined.
    const Json& status = first["ok"];
    EXPECT_EQ(status["config"]["interval_minutes"], 1440);
    EXPECT_EQ(status["state"]["files"], Json::array());
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["restore_pending"], false);
    EXPECT_EQ(status["has_rollback"], false);
    // While no settings are saved, two status calls give different owners, so the owner of an
    // unsaved configuration identifies nothing.
    EXPECT_NE(f.invoke("backup_status")["ok"]["config"]["owner"], status["config"]["owner"]);

    // 29 is one below the lower bound of 30 and 7 lies inside 1–100, so the interval alone causes
    // the refusal, even with backups switched off.
    EXPECT_EQ(f.invoke("save_backup_settings", {{"directory", ""}, {"enabled", false}, {"intervalMinutes", 29}, {"keepCount", 7}}),
              (Json{{"error", "备份间隔为 30–10080 分钟，保留数量为 1–100 份"}}));
    EXPECT_EQ(f.invoke("create_backup"), (Json{{"error", "请先选择备份文件夹"}}));

    // Planting the file is enough to raise the warning: the status takes it from the data
    // directory, not from a restore run in this process.
    testing::write_whole(validated_data_dir() / "restore-cleanup-warning.json", R"({"token":"x"})");
    EXPECT_EQ(f.invoke("backup_status")["ok"]["state"]["warning"],
              "恢复已完成，临时副本尚未清理完，后台将重试；恢复前副本保持保留。");
    EXPECT_EQ(f.invoke("execute_storage_cleanup", {{"planId", "nope"}})["error"].get<std::string>().find("清理计划不存在或已过期") !=
                  std::string::npos,
              true);
}

// Every command that takes a folder or file: a relative path is refused before anything
// is resolved; a folder the program writes into must be one the user may write into,
// outside the system's trees, whoever owns it.
TEST(FolderArguments, RelativeSystemAndForeignFolders) {
    testing::CommandFixture f;
    // A sibling of the data directory neither contains it nor lies in it, so the rule against
    // overlapping folders cannot be what refuses this one.
    const std::filesystem::path foreign = validated_data_dir().parent_path() / "foreign";
    std::filesystem::create_directories(foreign);
    // Giving a folder away needs privileges. Without them the foreign-owner checks below are
    // skipped rather than failed.
    const bool can_give_away = ::chown(foreign.c_str(), 65534, 65534) == 0;
    const std::string refusal = "不能位于系统目录，且须是当前用户可以写入的文件夹";
    // `args` holds a command's other arguments and `key` names the one the loops fill in;
    // `writes_into` decides whether the system-folder checks apply.
    const struct {
        const char* command;
        const char* key;
        Json args;
        bool writes_into;
    } commands[] = {
        {"save_backup_settings", "directory", {{"enabled", false}, {"intervalMinutes", 60}, {"keepCount", 7}}, true},
        {"prepare_private_cloud_folder", "directory", Json::object(), true},
        {"probe_sync_folder", "directory", Json::object(), true},
        {"connect_sync_folder", "directory", {{"mode", "initialize_from_local"}}, true},
        {"bind_workspace", "path", {{"name", "w"}}, false},
        {"list_dir", "path", Json::object(), false},
        {"attach_work_folder", "path", {{"workId", 1}}, false},
        {"preview_backup_restore", "path", Json::object(), false},
        {"add_work_file_ref", "path", {{"workId", 1}}, false},
        {"open_file", "path", Json::object(), false},
        {"reveal_in_explorer", "path", Json::object(), false},
    };
    for (const auto& c : commands) {
        // The error must end with the argument exactly as given: " ./x" comes back with its
        // leading space, neither trimmed nor resolved.
        for (const char* relative : {"relative/dir", "../../etc", " ./x"}) {
            Json args = c.args;
            args[c.key] = relative;
            EXPECT_EQ(f.invoke(c.command, args)["error"], std::string("请使用以 / 开头的完整路径：") + relative)
                << c.command << " " << relative;
        }
        // Commands that only read or link a path are held to the absolute-path rule alone.
        if (!c.writes_into) continue;
        for (const std::string folder : {"/etc", "/usr/share", "/var/lib"}) {
            Json args = c.args;
            args[c.key] = folder;
            EXPECT_THAT(f.invoke(c.command, args)["error"].get<std::string>(), ::testing::HasSubstr(refusal))
                << c.command << " " << folder;
        }
        // If chown worked, this process can still write into the folder despite the other owner.
        // The command may fail for another reason, so the whole reply is searched and just this
        // refusal is ruled out.
        if (can_give_away) {
            Json args = c.args;
            args[c.key] = foreign.string();
            EXPECT_THAT(f.invoke(c.command, args).dump(), ::testing::Not(::testing::HasSubstr(refusal)))
                << c.command;
        }
        // A refusal has to come before anything is created, so no subfolder may appear in the
        // system tree.
        EXPECT_FALSE(std::filesystem::exists("/etc/QaloDesktop-private"));
    }
    if (can_give_away) {
        EXPECT_TRUE(f.invoke("bind_workspace", {{"name", "w"}, {"path", foreign.string()}}).contains("ok"));
        EXPECT_TRUE(f.invoke("list_dir", {{"path", foreign.string()}}).contains("ok"));
    }
}

// The commands take the shared connection per batch: a user's write through it gets in
// while compaction is half done, not only after it.
TEST(BackupCommands, CompactionLetsTheSharedConnectionServeOthersBetweenBatches) {
    testing::CommandFixture f;
    constexpr int events = 60000;
    // The rows lie about 200 days back and spread over 5000 distinct seconds, twelve rows to each.
    // The final count of 0 relies on all of them being old enough to compact.
    const std::int64_t old = std::time(nullptr) - 200 * 86400;
    f.db([&](Connection& c) {
        // One transaction for the whole seed avoids a commit per row.
        WriteTransaction t = begin_immediate(c);
        for (int i = 0; i < events; ++i) {
            c.execute("INSERT INTO activity_events(timestamp,event_type,display_text) VALUES(?1,'task_done','x')",
                      old + i % 5000);
        }
        commit_transaction(t);
        return 0;
    });
    // The thread writes `reply` before it sets `done`, and this thread reads `reply` only after
    // the join, so the reply needs no lock of its own.
    std::atomic<bool> done{false};
    Json reply;
    std::thread compaction([&] {
        reply = f.invoke("compact_storage_history");
        done = true;
    });
    int between = 0;
    while (!done) {
        const std::int64_t left = f.db([](Connection& c) {
            c.execute("INSERT INTO app_settings(key,value,updated_at) VALUES('probe','1',1) "
                      "ON CONFLICT(key) DO UPDATE SET value=value+1");
            return c.query_int("SELECT COUNT(*) FROM activity_events").value_or(-1);
        });
        // Only a count strictly between 0 and 60000 shows that this call got in between two
        // batches. A count of 45000 adds one; 60000, 0 and the fallback -1 add nothing.
        between += left > 0 && left < events ? 1 : 0;
    }
    compaction.join();
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_GE(between, 2) << "the shared connection was held for the whole compaction";
    EXPECT_EQ(f.db([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM activity_events").value_or(-1); }), 0);
}

// The sync folder's refusals speak of the sync folder, the backup folder's of backups.
TEST(FolderArguments, EachFolderCheckNamesItsOwnFolder) {
    testing::CommandFixture f;
    const std::string missing = (validated_data_dir().parent_path() / "missing").string();
    EXPECT_EQ(f.invoke("probe_sync_folder", {{"directory", missing}})["error"], "请选择已存在且可访问的同步文件夹");
    // The data directory itself is offered here, so being the same folder counts as overlapping.
    EXPECT_EQ(f.invoke("probe_sync_folder", {{"directory", validated_data_dir().string()}})["error"],
              "同步文件夹须与应用数据、安装目录和工作目录分开，且不能相互包含");
    // Interval and keep count are within their ranges, which leaves the folder as the sole reason
    // to refuse.
    EXPECT_EQ(f.invoke("save_backup_settings",
                       {{"directory", missing}, {"enabled", true}, {"intervalMinutes", 60}, {"keepCount", 7}})["error"],
              "请选择已存在、可在本机访问的备份文件夹");
    EXPECT_EQ(f.invoke("save_backup_settings", {{"directory", validated_data_dir().string()},
                                                {"enabled", true},
                                                {"intervalMinutes", 60},
                                                {"keepCount", 7}})["error"],
              "备份文件夹须与应用数据、安装目录和工作目录分开，且不能相互包含");
}

}  // namespace
}  // namespace qalo
