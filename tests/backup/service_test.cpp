/*
 * Checks how backup settings, state, the destination folder, the busy lock and the timed service
 * behave together, against real folders, archives and git repositories. A typical test saves
 * settings through save_backup_config, runs run_backup or BackupService::tick on a hand-driven
 * clock, then reads the state file back to see what the pass recorded. The settings, state and
 * pending-restore files on disk link one step to the next, so a setup step placed after the run it
 * prepares would test nothing. The busy lock is shared by the whole process, so each test releases
 * its hold before it ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "backup/destination.hpp"
#include "backup/service.hpp"
#include "backup/settings.hpp"
#include "backup/writer.hpp"
#include "backup_fixture.hpp"
#include "support/manual_clock.hpp"
#include "util/subprocess.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BackupWorkbench;
using testing::write_whole;

// Gives the error text of the call passed in; an empty string stands for a call that succeeded,
// which is why the tables below use "" for accepted input.
const auto error_of = testing::backup_error_of;

const std::string kNotWritable = "备份文件夹不能位于系统目录，且须是当前用户可以写入的文件夹";
const std::string kInvalidSettings = "备份设置无效，已停止自动备份和旧备份清理。请检查备份设置文件。";

// With no settings file the reader supplies defaults; with one, it checks the ranges itself. The
// accepted cases sit exactly on the limits (30 and 10080 minutes, 1 and 100 archives, an owner of
// up to 100 characters) and the refused ones sit one step outside.
TEST(BackupSettings, DefaultsAndBounds) {
    testing::TempDir dir;
    const Config first = read_backup_config(dir.path());
    EXPECT_EQ(first.directory, "");
    EXPECT_FALSE(first.enabled);
    EXPECT_EQ(first.interval_minutes, 1440u);
    EXPECT_EQ(first.keep_count, 7u);
    EXPECT_EQ(first.owner.size(), 36u);
    // Reading does not store anything: until a save writes the file, each read makes up a new
    // 36-character owner, so two reads must differ.
    EXPECT_NE(read_backup_config(dir.path()).owner, first.owner);

    // The numbers are passed as text and pasted in unquoted, so they arrive as JSON numbers, while
    // the owner is quoted.
    const auto settings = [](const std::string& interval, const std::string& keep, const std::string& owner) {
        return R"({"directory":"","enabled":false,"interval_minutes":)" + interval + R"(,"keep_count":)" + keep +
               R"(,"owner":")" + owner + R"("})";
    };
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {settings("30", "1", "o"), ""},
        {settings("10080", "100", std::string(100, 'o')), ""},
        {settings("29", "7", "o"), kInvalidSettings},
        {settings("10081", "7", "o"), kInvalidSettings},
        {settings("60", "0", "o"), kInvalidSettings},
        {settings("60", "101", "o"), kInvalidSettings},
        {settings("60", "7", ""), kInvalidSettings},
        {settings("60", "7", std::string(101, 'o')), kInvalidSettings},
        {R"({"directory":"","enabled":false,"interval_minutes":60,"keep_count":7})", "备份操作失败："},
        {"not json", "备份操作失败："},
    };
    for (const auto& c : cases) {
        write_whole(config_path(dir.path()), c.text);
        const std::string error = error_of([&] { read_backup_config(dir.path()); });
        // An expected text ending in the full-width colon is a prefix, because parser detail
        // follows it. A missing owner key and malformed JSON fall in that group, while a
        // well-formed value out of range gives the fixed settings text.
        if (c.error.ends_with("：")) {
            EXPECT_THAT(error, StartsWith(c.error)) << c.text;
        } else {
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// A missing state file reads as an empty state. A file without "files" is still accepted and gives
// an empty list, but one without "warning" is refused.
TEST(BackupSettings, StateFileRules) {
    testing::TempDir dir;
    EXPECT_TRUE(read_backup_state(dir.path()).files.empty());
    write_whole(state_path(dir.path()),
                R"({"last_attempt":5,"last_success":4,"last_file":"f","error":"","warning":"w"})");
    const State state = read_backup_state(dir.path());
    EXPECT_EQ(state.last_attempt, 5);
    EXPECT_TRUE(state.files.empty());
    write_whole(state_path(dir.path()), R"({"last_attempt":5,"last_success":4,"last_file":"f","error":""})");
    EXPECT_THAT(error_of([&] { read_backup_state(dir.path()); }), StartsWith("备份操作失败："));

    // Compares the exact bytes, so key order and the compact form are both pinned; the initializer
    // follows the same order, from last_attempt to files.
    write_json_atomic(state_path(dir.path()), state_json(State{1, 2, "a", "", "", {"x"}}));
    EXPECT_EQ(testing::read_whole(state_path(dir.path())),
              R"({"last_attempt":1,"last_success":2,"last_file":"a","error":"","warning":"","files":["x"]})");
    // The writer does not create the parent folder; a missing one is reported as a failure.
    EXPECT_THAT(error_of([&] { write_json_atomic(dir / "missing" / "x.json", Json::object()); }),
                StartsWith("备份操作失败："));
}

TEST(BackupBusyLock, NobodyWaitsAndErrorsFreeIt) {
    {
        BusyLock::Hold hold = backup_busy().take(busy_text);
        // Holding the lock and running a backup are separate facts. Only after this call does
        // running() report true, and tick() later treats the two cases differently.
        hold.set_running();
        EXPECT_TRUE(backup_busy().running());
        // A second take fails at once instead of waiting, and the error is the text its own caller
        // passed in, so the same held lock gives two different messages here.
        EXPECT_EQ(error_of([] { backup_busy().take(busy_text); }), "已有备份或恢复操作正在执行");
        EXPECT_EQ(error_of([] { backup_busy().take(busy_settings_text); }), "正在备份或准备恢复，请稍后再修改设置");
    }
    EXPECT_FALSE(backup_busy().running());
    // Unwinding destroys the hold, which must free the lock; otherwise one failed backup would
    // block later ones for the life of the process.
    EXPECT_THROW(
        {
            BusyLock::Hold hold = backup_busy().take(busy_text);
            throw std::runtime_error("work failed");
        },
        std::runtime_error);
    // The returned hold is a temporary, freed at the end of the statement, so the lock is left
    // open for the tests that follow.
    EXPECT_NO_THROW(backup_busy().take(busy_text));
}

const std::string kOverlap = "备份文件夹须与应用数据、安装目录和工作目录分开，且不能相互包含";
const std::string kNotFound = "请选择已存在、可在本机访问的备份文件夹";
const std::string kGitCovered = "GIT_PRIVATE_FOLDER_REQUIRED：";

// Runs git inside the given folder. The absolute path keeps this helper independent of the PATH
// changes some tests make, and the return type must be void because ASSERT_EQ returns from the
// function it stands in.
void git(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", folder.string()});
    const RunResult result = run_captured("/usr/bin/git", args, {});
    ASSERT_EQ(result.code, 0) << result.err;
}

TEST(DestinationFolder, RefusesOverlapsAndMissingFolders) {
    BackupWorkbench bench;
    const fs::path root = bench.root / "Work" / "Backup";
    fs::create_directories(root);
    fs::create_directories(bench.root / "Work" / "Backup2");
    fs::create_directories(bench.data / "inner");
    // Registers a workspace root as work/BACKUP while the folder on disk is Work/Backup, so a
    // match needs a comparison that ignores letter case.
    bench.open().execute("INSERT INTO workspaces(name,root_path,created_at,updated_at) VALUES('w',?1,1,1)",
                         (bench.root / "work" / "BACKUP").string());
    write_whole(bench.root / "file", "x");
    // Overlap counts in both directions: a folder inside the data folder and one that contains it
    // are both refused. Backup2 passes although its name starts with the workspace root's name, so
    // whole path components must be compared, not string prefixes. "/" gets the overlap text
    // rather than the not-writable one, since it contains the data folder.
    const struct {
        fs::path folder;
        std::string error;
    } cases[] = {
        {bench.dest, ""},
        {bench.data, kOverlap},
        {bench.data / "inner", kOverlap},
        {bench.root.path(), kOverlap},
        {root, kOverlap},  // the workspace root in other letter case
        {bench.root / "Work" / "Backup2", ""},
        {fs::path(QALO_PROGRAM_PATH).parent_path(), kOverlap},
        {"relative/folder", kNotFound},
        {bench.root / "file", kNotFound},
        {bench.root / "missing", kNotFound},
        {"/etc", kNotWritable},
        {"/", kOverlap},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { check_destination_folder(bench.data, c.folder); }), c.error) << c.folder;
    }
}

// A folder inside a git work tree is refused unless git ignores its contents;
// prepare_private_cloud_folder makes a subfolder that meets this with its own catch-all
// .gitignore.
TEST(DestinationFolder, GitWorkTreeNeedsThePrivateSubfolder) {
    BackupWorkbench bench;
    const fs::path repo = bench.root / "cloud";
    fs::create_directories(repo / "tracked");
    git(repo, {"init", "-q"});
    EXPECT_THAT(error_of([&] { check_destination_folder(bench.data, repo); }), StartsWith(kGitCovered));

    const fs::path made = prepare_private_cloud_folder(bench.data, repo);
    EXPECT_EQ(made, repo / "QaloDesktop-private");
    EXPECT_EQ(testing::read_whole(made / ".gitignore"), "*\n");
    // Preparing the same folder twice must return the same path and not fail on the subfolder
    // already there.
    EXPECT_EQ(prepare_private_cloud_folder(bench.data, repo), made);
    EXPECT_EQ(error_of([&] { check_destination_folder(bench.data, made); }), "");

    // A .gitignore that ignores everything but is longer than 16 bytes is not trusted.
    write_whole(repo / "tracked" / ".gitignore", "*                 \n");
    EXPECT_THAT(error_of([&] { check_destination_folder(bench.data, repo / "tracked"); }), StartsWith(kGitCovered));

    const fs::path other = bench.root / "other";
    fs::create_directories(other / "QaloDesktop-private");
    git(other, {"init", "-q"});
    write_whole(other / "QaloDesktop-private" / "notes.txt", "x");
    // Ignore rules have no effect on files already in the index, so a catch-all .gitignore could
    // not keep this one out of the repository. Staging is enough to make it tracked; no commit is
    // needed.
    git(other, {"add", "QaloDesktop-private/notes.txt"});
    EXPECT_EQ(error_of([&] { prepare_private_cloud_folder(bench.data, other); }),
              "私有子目录中已有 Git 跟踪记录，请选择另一个云盘文件夹");

    // Without git on the search path a covered folder cannot be vouched for.
    testing::EnvGuard env;
    // The same folder was accepted a few lines earlier, so the refusal below comes from git being
    // unreachable and not from the folder itself.
    env.set("PATH", (bench.root / "nowhere").string());
    EXPECT_EQ(error_of([&] { check_destination_folder(bench.data, made); }),
              "无法核验上级 Git 仓库的排除规则；请安装 Git 或选择仓库之外的云盘目录");
}

TEST(DestinationFolder, HungGitEndsTheBackupWithItsTextAndWritesNothing) {
    BackupWorkbench bench;
    const fs::path repo = bench.root / "cloud";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    const fs::path made = prepare_private_cloud_folder(bench.data, repo);
    // Saved while the real git is still reachable, because saving checks the folder too.
    save_backup_config(bench.data, made.string(), true, 30, 7);

    const fs::path bin = bench.root / "bin";
    fs::create_directories(bin);
    write_whole(bin / "git", "#!/bin/sh\nexec /bin/sleep 60\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    testing::EnvGuard env;
    env.set("PATH", bin.string());
    set_git_time_limit(std::chrono::milliseconds(300));
    // The time limit outlives the test, so a destructor puts 30 seconds back even if the test
    // leaves early.
    struct Reset {
        ~Reset() { set_git_time_limit(std::chrono::seconds(30)); }
    } reset;

    testing::ManualClock clock{1'000'000};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { run_backup(bench.data, clock); }),
              "无法核验上级 Git 仓库的排除规则；请安装 Git 或选择仓库之外的云盘目录");
    // 20 seconds is far above the 300 ms limit to allow for slow machines, yet below both the
    // 60-second sleep and the 30-second limit restored afterwards, so a run that ignored the short
    // limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::vector<std::string> left;
    // The folder check comes before any writing: no partial archive appears beside the .gitignore,
    // and no state file is created for this refusal.
    for (const auto& entry : fs::directory_iterator(made)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".gitignore"});
    EXPECT_FALSE(fs::exists(state_path(bench.data)));
}

// Shared setup for tests that run whole backups. Time starts at 1,000,000 seconds and moves only
// through advance(), so expected attempt times can be worked out exactly.
class BackupServiceTest : public ::testing::Test {
protected:
    // The default interval of 30 minutes is the smallest accepted value, which keeps the clock
    // steps in the tests short.
    void save(bool enabled = true, std::uint32_t interval = 30, std::uint64_t keep = 7) {
        save_backup_config(bench.data, bench.dest.string(), enabled, interval, keep);
    }

    BackupWorkbench bench;
    testing::ManualClock clock{1'000'000};
};

// Makes a folder one this user cannot write into: by its mode, or for root (who writes
// past any mode) by the immutable flag. False when neither is possible here.
bool lock_folder(const fs::path& folder, bool locked) {
    if (::geteuid() != 0) return ::chmod(folder.c_str(), locked ? 0555 : 0755) == 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes the one flag and keeps the others that were read, since the call below writes the
    // whole set back.
    flags = locked ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // Skipped when reading the flags failed, because flags would then hold no real value to write
    // back.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A saved folder keeps taking backups whoever owns it, while this user may write into it;
// system trees and a folder the user cannot write into are refused when chosen and on a
// pass alike.
TEST_F(BackupServiceTest, FolderOfAnotherOwnerServesWhileTheUserMayWriteIntoIt) {
    save();
    // Only root can give the folder away; it then belongs to nobody, and root may still write.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(bench.dest.c_str(), 65534, 65534), 0);
    }
    const fs::path first = run_backup(bench.data, clock);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(read_backup_state(bench.data).error, "");
    for (const char* system : {"/etc", "/usr/share"}) {
        EXPECT_EQ(error_of([&] { save_backup_config(bench.data, system, true, 30, 7); }), kNotWritable) << system;
    }
    // Needed because root on a file system without the immutable flag could still write, and the
    // refusals below would never come.
    if (!lock_folder(bench.dest, true)) GTEST_SKIP() << "this file system cannot make a folder root may not write";
    EXPECT_EQ(error_of([&] { save_backup_config(bench.data, bench.dest.string(), true, 30, 7); }), kNotWritable);
    clock.advance(3600);
    EXPECT_EQ(error_of([&] { run_backup(bench.data, clock); }), kNotWritable);
    // After unlocking, the same saved settings work again without a new save: a refused pass does
    // not switch backups off.
    ASSERT_TRUE(lock_folder(bench.dest, false));
    clock.advance(3600);
    EXPECT_TRUE(fs::exists(run_backup(bench.data, clock)));
}

TEST_F(BackupServiceTest, SettingsSaveRules) {
    EXPECT_EQ(error_of([&] { save_backup_config(bench.data, "", true, 60, 7); }), "请先选择备份文件夹");
    EXPECT_EQ(error_of([&] { save_backup_config(bench.data, bench.dest.string(), true, 29, 7); }),
              "备份间隔为 30–10080 分钟，保留数量为 1–100 份");
    EXPECT_EQ(error_of([&] { save_backup_config(bench.data, bench.data.string(), true, 60, 7); }), kOverlap);
    // An empty folder is allowed as long as backups are off; the first call above shows it is
    // refused once they are on.
    const Config empty = save_backup_config(bench.data, "", false, 60, 7);
    const Config stored = save_backup_config(bench.data, bench.dest.string(), true, 60, 3);
    // The owner made up for the first save must survive later ones, since archives carry it in
    // their manifest and cleanup uses it to tell its own archives from others.
    EXPECT_EQ(stored.owner, empty.owner);
    EXPECT_EQ(read_backup_config(bench.data).keep_count, 3u);
    {
        // The hold is not marked as running, yet the save is still refused: settings may not
        // change while anyone has the lock.
        BusyLock::Hold hold = backup_busy().take(busy_text);
        EXPECT_EQ(error_of([&] { save(); }), busy_settings_text);
    }
}

TEST_F(BackupServiceTest, RunRecordsStateAndRefusesWhileRestorePending) {
    EXPECT_EQ(error_of([&] { run_backup(bench.data, clock); }), "请先选择备份文件夹");
    save();
    const fs::path archive = run_backup(bench.data, clock);
    State state = read_backup_state(bench.data);
    EXPECT_EQ(state.last_attempt, 1'000'000);
    EXPECT_EQ(state.last_file, archive.string());
    EXPECT_EQ(state.files, std::vector<std::string>{archive.string()});
    EXPECT_EQ(read_backup_manifest(archive).owner, read_backup_config(bench.data).owner);

    write_whole(restore_pending_path(bench.data), "{}");
    EXPECT_EQ(error_of([&] { run_backup(bench.data, clock); }), "请先完成待执行恢复");
    fs::remove(restore_pending_path(bench.data));

    // Adds a blob, then overwrites its file under the same stored name, so the content no longer
    // matches what was recorded and the archive step must fail.
    write_whole(bench.data / "attachments" / "blobs" / bench.add_blob("x"), "changed");
    clock.advance(5);
    EXPECT_THAT(error_of([&] { run_backup(bench.data, clock); }), StartsWith("专家资料缺失"));
    state = read_backup_state(bench.data);
    // A failed run still records its attempt time (1,000,000 + 5) and its error, and keeps the
    // earlier archive in the list so that later cleanup can still find it.
    EXPECT_EQ(state.last_attempt, 1'000'005);
    EXPECT_THAT(state.error, StartsWith("专家资料缺失"));
    EXPECT_EQ(state.files.size(), 1u);

    // A damaged state file stops the run instead of being read as empty, which would lose the list
    // of existing archives.
    write_whole(state_path(bench.data), "{broken");
    EXPECT_THAT(error_of([&] { run_backup(bench.data, clock); }), StartsWith("备份操作失败："));
}

TEST_F(BackupServiceTest, SkippedMaterialsAreNamedInTheWarningOfASuccessfulRun) {
    save();
    bench.add_blob("good");
    // The stored name holds the literal text <hash> and so names no real blob. Such a material is
    // left out and reported by its display name, while the good blob still makes the run a
    // success.
    bench.add_misnamed_material("peer's", "attachments/blobs/<hash>.txt", "对方的资料.txt");
    run_backup(bench.data, clock);
    State state = read_backup_state(bench.data);
    EXPECT_EQ(state.error, "");
    EXPECT_EQ(state.last_success, state.last_attempt);
    EXPECT_EQ(state.warning, "新备份已完成，以下资料的存储名称无效，未放入备份：对方的资料.txt");

    // Eleven more make twelve with the first one. The warning then ends with the total of 12,
    // whereas a single skipped material was named without any count.
    for (int i = 0; i < 11; ++i) {
        bench.add_misnamed_material(fmt::format("more {}", i), "<hash>", fmt::format("m{:02}", i));
    }
    clock.advance(5);
    run_backup(bench.data, clock);
    EXPECT_THAT(read_backup_state(bench.data).warning, AllOf(HasSubstr("、"), EndsWith(" 等 12 份")));
}

TEST_F(BackupServiceTest, RetentionDeletesOnlyOwnVerifiedArchivesBeyondKeepCount) {
    save(true, 30, 2);
    const fs::path first = run_backup(bench.data, clock);
    // Another installation's archive in the same folder, listed as if ours.
    const fs::path foreign = create_backup_archive(bench.data, bench.dest, "someone else").path;
    State state = read_backup_state(bench.data);
    // Placed at the front, the foreign archive looks like the oldest one and would be first in
    // line for deletion if its owner were not checked.
    state.files.insert(state.files.begin(), foreign.string());
    write_json_atomic(state_path(bench.data), state_json(state));

    const fs::path second = run_backup(bench.data, clock);
    EXPECT_TRUE(fs::exists(first));
    // The list is now foreign, first, second, third. With two to keep, second and third stay and
    // first is deleted; the foreign archive keeps both its file and its place in the list.
    const fs::path third = run_backup(bench.data, clock);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(foreign));
    state = read_backup_state(bench.data);
    EXPECT_EQ(state.files, (std::vector<std::string>{foreign.string(), second.string(), third.string()}));
    EXPECT_EQ(state.warning, "");

    // The oldest fails verification: nothing is deleted, the new backup still counts.
    std::string bytes = testing::read_whole(second);
    // XOR with a nonzero value is certain to change the byte, and the file length stays the same,
    // so the damage must be found from the content.
    bytes[bytes.size() / 2] ^= 0x55;
    write_whole(second, bytes);
    const fs::path fourth = run_backup(bench.data, clock);
    state = read_backup_state(bench.data);
    EXPECT_TRUE(fs::exists(second));
    EXPECT_TRUE(fs::exists(third));
    EXPECT_EQ(state.last_file, fourth.string());
    // A cleanup problem is a warning and not an error, because the new archive was already written
    // and recorded as the last file.
    EXPECT_THAT(state.warning, StartsWith("新备份已完成，旧备份清理暂未完成："));
    EXPECT_EQ(state.error, "");
}

// Calls tick() by hand in place of a timer. Failures do not come out of tick(); they are read from
// the state file. Attempts fall at 1,000,000, then 1,001,800, then 1,003,600.
TEST_F(BackupServiceTest, LoopRunsWhenDueAndRecordsEarlyFailures) {
    BackupService service(clock, [&] { return bench.data; });
    service.tick();  // nothing configured
    EXPECT_FALSE(fs::exists(state_path(bench.data)));

    save(true, 30);
    // With no attempt on record a backup is due at once, without waiting for the first interval.
    service.tick();
    State state = read_backup_state(bench.data);
    EXPECT_EQ(state.last_attempt, 1'000'000);
    EXPECT_EQ(state.files.size(), 1u);

    // One minute short of the 30-minute interval, so nothing runs; the 60 seconds added next make
    // it exactly 30 minutes, which already counts as due.
    clock.advance(29 * 60);
    service.tick();
    EXPECT_EQ(read_backup_state(bench.data).files.size(), 1u);

    clock.advance(60);
    write_whole(restore_pending_path(bench.data), "{}");
    service.tick();
    state = read_backup_state(bench.data);
    EXPECT_EQ(state.last_attempt, 1'000'000 + 30 * 60);
    EXPECT_EQ(state.error, "请先完成待执行恢复");
    fs::remove(restore_pending_path(bench.data));

    // The lock held by a settings save or a restore preview: the failure is recorded at once,
    // and the next attempt waits a full interval.
    clock.advance(30 * 60);
    {
        // Held but not marked as running, which is what separates this case from the last one in
        // the test.
        BusyLock::Hold hold = backup_busy().take(busy_text);
        service.tick();
        EXPECT_EQ(read_backup_state(bench.data).error, busy_text);
        EXPECT_EQ(read_backup_state(bench.data).last_attempt, 1'000'000 + 60 * 60);
    }
    // The lock is free again, but just 60 seconds have passed since the failed attempt, so this
    // tick must do nothing.
    clock.advance(60);
    service.tick();
    EXPECT_EQ(read_backup_state(bench.data).last_attempt, 1'000'000 + 60 * 60);
    EXPECT_EQ(read_backup_state(bench.data).files.size(), 1u);

    // A pass that finds a backup running records nothing.
    clock.advance(30 * 60);
    {
        BusyLock::Hold hold = backup_busy().take(busy_text);
        // By now 31 minutes have passed since the last attempt, so the pass is due; the running
        // mark is what keeps it from recording a busy error over the state of the backup in
        // progress.
        hold.set_running();
        service.tick();
    }
    EXPECT_EQ(read_backup_state(bench.data).last_attempt, 1'000'000 + 60 * 60);
}

}  // namespace
}  // namespace qalo::backup
