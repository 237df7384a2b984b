/*
 * Drives the sync service of two simulated devices, a and b, that share one temporary folder, and
 * checks the folder, each database and the settings and status files. The usual path is that a
 * connects from its own data, b connects by another mode, and the two then take turns running. A
 * run publishes the device's own state and takes in what the peer has published, so a change
 * reaches the peer only at the peer's next run. Failures are matched by their sentence, since the
 * one thrown to the caller is also recorded in the status. Due times are tested by moving the
 * fixture's clock by hand, while the lock and loop tests also wait in real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/supervisor.hpp"
#include "service_fixture.hpp"
#include "support/eventually.hpp"
#include "sync/conflicts.hpp"
#include "sync/probe.hpp"
#include "sync/state_files.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::sync_error_of;

// Expected both when a mode needs existing sync data and the folder has none, and when
// initializing would meet data that is already there.
constexpr const char* kDirection = "当前文件夹状态与选择的数据方向不一致，请重新检查";

// Sorted by title, so that two devices can be compared with == although their rows were inserted
// in different orders. Duplicate titles are kept, so a row applied twice would show up as a
// difference.
std::vector<std::string> task_titles(const testing::Home& home) {
    std::vector<std::string> titles;
    Connection db = home.db();
    Statement rows = db.query("SELECT title FROM tasks ORDER BY title");
    while (rows.step()) titles.push_back(rows.get_text(0));
    return titles;
}

// Each mode is tried against a folder whose contents contradict it. A refusal has to come before
// anything is written: the phase stays empty and no sync root appears in the shared folder.
TEST(SyncConnect, ModesRefuseFoldersThatDoNotFit) {
    testing::SharedFolder s;
    // A sync root without a manifest is what a cloud drive leaves while it is still downloading,
    // so even initializing must not treat the folder as free.
    fs::create_directories(s.dir.path() / "incomplete" / "QaloDesktop.sync");
    struct Case {
        fs::path folder;
        ConnectMode mode;
        std::string error;
    } cases[] = {
        {s.folder, ConnectMode::use_folder, kDirection},
        {s.folder, ConnectMode::join_existing, kDirection},
        {s.folder, ConnectMode::replace_with_local, kDirection},
        {s.dir.path() / "incomplete", ConnectMode::initialize_from_local,
         "同步目录尚未完整到达或已经损坏，请等待云盘完成后重试"},
        {s.dir.path() / "incomplete", ConnectMode::use_folder, "同步目录尚未完整到达或已经损坏，请等待云盘完成后重试"},
        {s.a.data, ConnectMode::initialize_from_local, "同步文件夹须与应用数据、安装目录和工作目录分开，且不能相互包含"},
    };
    for (const Case& c : cases) {
        const std::string error = sync_error_of([&] { s.a.service->connect_folder(c.folder, c.mode); });
        EXPECT_EQ(error, c.error) << c.folder;
        EXPECT_EQ(s.a.state().phase, "") << "a failed connection writes no state";
    }
    // Checked after all the refusals together; one that had begun to create the root would show
    // here.
    EXPECT_FALSE(fs::exists(s.sync_root()));

    s.a.service->connect_folder(s.folder, ConnectMode::initialize_from_local);
    // The folder that was free for a is now occupied, so the mode that just succeeded is refused
    // for b.
    EXPECT_EQ(sync_error_of([&] { s.b.service->connect_folder(s.folder, ConnectMode::initialize_from_local); }),
              kDirection);
}

// Follows one folder through two generations. Initializing creates the dataset and makes a the
// primary device; replacing keeps the dataset id but starts a new generation with b as primary,
// which shuts out a until it connects again.
TEST(SyncConnect, InitializeThenReplaceWithLocal) {
    testing::SharedFolder s;
    s.a.add_task("from a");
    // Saved as disabled before connecting, to show that a connection switches syncing on yet keeps
    // the chosen interval of 60 minutes.
    s.a.service->save_schedule(false, 60);
    const SyncConnectResult first = s.a.service->connect_folder(s.folder, ConnectMode::initialize_from_local);
    const SyncConfig config = s.a.config();
    EXPECT_TRUE(config.connected());
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.interval_minutes, 60u);
    EXPECT_EQ(config.dataset_id, first.dataset_id);
    const FolderProbe probe = probe_folder(s.folder);
    EXPECT_EQ(probe.manifest.ai_primary_device, config.device_id);
    EXPECT_EQ(probe.manifest.format_version, 2u);
    EXPECT_EQ(s.a.state().phase, "connected");
    EXPECT_EQ(s.a.state().last_uploaded, 1u);
    EXPECT_EQ(s.a.count("SELECT count(*) FROM sync_devices"), 1);
    EXPECT_FALSE(fs::is_empty(states_folder(s.sync_root(), config.generation, config.device_id)));
    EXPECT_TRUE(s.a.service->is_ai_primary_device());

    // Joining by use_folder leaves the primary role with the device the manifest names, which is
    // a.
    s.b.service->connect_folder(s.folder, ConnectMode::use_folder);
    EXPECT_FALSE(s.b.config().ai_primary);
    EXPECT_FALSE(s.b.service->is_ai_primary_device());
    const SyncConnectResult replaced = s.b.service->connect_folder(s.folder, ConnectMode::replace_with_local);
    EXPECT_EQ(replaced.dataset_id, first.dataset_id);
    // The new generation is how the other devices learn that their baseline is gone: a still holds
    // the first one, so its run and its claim to be primary are both refused below.
    EXPECT_NE(replaced.generation, first.generation);
    EXPECT_EQ(probe_folder(s.folder).manifest.ai_primary_device, s.b.config().device_id);
    EXPECT_TRUE(s.b.service->is_ai_primary_device());

    EXPECT_EQ(sync_error_of([&] { s.a.service->run_sync(); }),
              "同步文件夹的数据版本已经变化，请重新检查并选择数据方向");
    EXPECT_EQ(s.a.state().phase, "failed");
    EXPECT_EQ(sync_error_of([&] { s.a.service->make_ai_primary(); }), "同步数据版本已经变化，请重新连接");
}

// Taking the folder's data would replace what b holds, so b must keep its own rows whenever the
// switch cannot go through: first because the folder has only a manifest, then because a job is
// still running.
TEST(SyncConnect, UseFolderGuardsLocalData) {
    testing::SharedFolder s;
    s.a.add_task("from a");
    s.b.add_task("only on b");
    // No state files yet: the folder's data has not arrived.
    const SyncConfig a_config = s.a.service->save_schedule(true, 180);
    WorkspaceManifest manifest{.dataset_id = "ds", .generation = "gen", .ai_primary_device = a_config.device_id};
    write_workspace_manifest(s.sync_root(), manifest);
    fs::create_directories(s.b.data / "sync-recovery");
    // Creates archives 101 to 104. The names have equal length, so sorting them as text also sorts
    // them by number, and the two highest, 103 and 104, must be the ones left.
    for (int i = 1; i <= 4; ++i) spit(s.b.data / "sync-recovery" / ("qalo-backup-10" + std::to_string(i) + "-x.qalobackup"), "");

    EXPECT_EQ(sync_error_of([&] { s.b.service->connect_folder(s.folder, ConnectMode::use_folder); }),
              "文件夹数据尚未完整到达，本机数据已保持原样");
    EXPECT_EQ(task_titles(s.b), std::vector<std::string>{"only on b"});
    std::vector<std::string> archives;
    for (const auto& entry : fs::directory_iterator(s.b.data / "sync-recovery")) {
        archives.push_back(entry.path().filename().string());
    }
    std::sort(archives.begin(), archives.end());
    // Old archives are pruned even though the connection fails, and the failed attempt leaves no
    // archive of its own behind. An ASSERT is used because the lines below index into the vector.
    ASSERT_EQ(archives.size(), kept_recovery_archives);
    EXPECT_EQ(archives[0], "qalo-backup-103-x.qalobackup");
    EXPECT_EQ(archives[1], "qalo-backup-104-x.qalobackup");

    // A job marked as running is enough to block the switch of baseline.
    s.b.db().execute("INSERT INTO ai_jobs(command,request_key,args_json,status,created_at) VALUES('x','k','{}','running',1)");
    // The folder is removed first, so its absence afterwards proves that the refusal comes before
    // any recovery archive is made.
    fs::remove_all(s.b.data / "sync-recovery");
    EXPECT_EQ(sync_error_of([&] { s.b.service->connect_folder(s.folder, ConnectMode::use_folder); }),
              "请等待正在运行的分析或资料读取结束，再切换数据基线");
    EXPECT_FALSE(fs::exists(s.b.data / "sync-recovery"));
}

// A run that cannot start still counts as an attempt: phase, sentence and time are recorded, which
// the schedule then uses to space out retries.
TEST(SyncRun, PreconditionsAreRecorded) {
    testing::SharedFolder s;
    EXPECT_EQ(sync_error_of([&] { s.a.service->run_sync(); }), "请先连接同步文件夹");
    EXPECT_EQ(s.a.state().phase, "failed");
    EXPECT_EQ(s.a.state().last_error, "请先连接同步文件夹");
    EXPECT_EQ(s.a.state().last_attempt, s.clock.now());
    EXPECT_EQ(sync_error_of([&] { s.a.service->make_ai_primary(); }), "请先连接同步文件夹");

    s.a.service->connect_folder(s.folder, ConnectMode::initialize_from_local);
    // Moving the manifest out of the sync root imitates a folder that went offline. The device
    // then stops answering as primary, although it was the one that initialized the folder.
    fs::rename(s.sync_root() / "qalo-workspace.json", s.dir.path() / "manifest");
    EXPECT_EQ(sync_error_of([&] { s.a.service->run_sync(); }), "同步目录当前不可用或尚未完整到达");
    EXPECT_FALSE(s.a.service->is_ai_primary_device());
    fs::rename(s.dir.path() / "manifest", s.sync_root() / "qalo-workspace.json");

    // The generation is held in the database as well as in the settings file. Changing only the
    // database copy imitates a database that was swapped underneath the settings, and the run must
    // not publish from it.
    s.a.db().execute("UPDATE sync_local_state SET generation='other' WHERE id=1");
    EXPECT_THAT(sync_error_of([&] { s.a.service->run_sync(); }), ::testing::StartsWith("本机数据库与同步设置的基线不一致"));
}

TEST(SyncRun, TwoDevicesConvergeWithConflictsAndMaterialFiles) {
    testing::SharedFolder s;
    const std::int64_t shared = s.a.add_task("shared");
    // The explicit length of 17 keeps the embedded zero byte, where a plain C string would stop
    // after 8 characters: 8 + 1 + 6 + 1, plus the literal's closing zero. Zero and 0xff bytes show
    // that files are copied as binary.
    const std::string blob = std::string("%PDF-1.4\0binary\xff", 17) + std::string(200000, 'x');
    const std::string name = s.a.add_blob(blob);
    // Stored on a but referenced by no row, so it must not be uploaded; the folder below holds
    // exactly one blob.
    s.a.add_blob("never referenced", false);
    s.a.service->connect_folder(s.folder, ConnectMode::initialize_from_local);
    EXPECT_TRUE(fs::exists(s.generation(s.a) / "blobs" / name));
    EXPECT_EQ(std::distance(fs::directory_iterator(s.generation(s.a) / "blobs"), fs::directory_iterator()), 1);

    s.b.add_task("b's own");
    // Unlike use_folder, join_existing merges: b keeps its own task and also receives a's rows and
    // the attachment's bytes.
    const SyncConnectResult joined = s.b.service->connect_folder(s.folder, ConnectMode::join_existing);
    EXPECT_GT(joined.summary.applied, 0u);
    EXPECT_EQ(slurp(s.b.data / "attachments" / "blobs" / name), blob);

    // Both edit the same field between runs; each adds a row of its own.
    s.clock.advance(10);
    s.a.db().execute("UPDATE tasks SET title='a says' WHERE id=?1", shared);
    s.a.add_task("a later");
    s.b.db().execute("UPDATE tasks SET title='b says' WHERE title='shared'");
    s.b.add_task("b later");
    // The order matters. a publishes its edit, b merges it and publishes the result, a takes that
    // in, and b's last run picks up whatever a published in answer.
    s.a.service->run_sync();
    s.b.service->run_sync();
    const SyncRunSummary settle = s.a.service->run_sync();
    s.b.service->run_sync();
    EXPECT_EQ(task_titles(s.a), task_titles(s.b));
    // The title of the shared row is left out, since it depends on which edit won; the rows each
    // side added must all be there.
    EXPECT_THAT(task_titles(s.a), ::testing::IsSupersetOf({"a later", "b later", "b's own"}));

    std::vector<SyncConflict> open_a = [&] {
        Connection db = s.a.db();
        return query_open_conflicts(db);
    }();
    std::vector<SyncConflict> open_b = [&] {
        Connection db = s.b.db();
        return query_open_conflicts(db);
    }();
    // A conflict may be open on one device only, so at least one of the two lists has to hold
    // something.
    ASSERT_FALSE(open_a.empty() && open_b.empty());
    EXPECT_EQ(s.a.service->status().state.conflicts + s.b.service->status().state.conflicts,
              open_a.size() + open_b.size());
    // The choice is made on a device where the conflict is open, because the id is looked up in
    // that device's database.
    testing::Home& chooser = open_a.empty() ? s.b : s.a;
    const SyncConflict conflict = open_a.empty() ? open_b.front() : open_a.front();
    {
        Connection db = chooser.db();
        resolve_conflict(db, system_sync_environment(), conflict.id, "remote");
    }
    // Two rounds let the decision travel from either device to the other, whichever of them made
    // it.
    for (int round = 0; round < 2; ++round) {
        s.a.service->run_sync();
        s.b.service->run_sync();
    }
    EXPECT_EQ(task_titles(s.a), task_titles(s.b));
    (void)settle;
}

// The applied count belongs to a single run: it is 0 when the peer has published nothing since the
// connection, and equals the records of the newly arrived file afterwards, not a running total.
TEST(SyncRun, LastReceivedCountsOnlyTheFilesAppliedInThatRun) {
    testing::SharedFolder s;
    s.a.add_task("one");
    s.a.service->connect_folder(s.folder, ConnectMode::initialize_from_local);
    s.b.service->connect_folder(s.folder, ConnectMode::use_folder);
    s.b.service->run_sync();
    EXPECT_EQ(s.b.state().last_applied, 0u);
    EXPECT_EQ(s.b.state().phase, "idle");
    EXPECT_EQ(s.b.state().last_attempt, s.b.state().last_success);

    s.a.add_task("two");
    s.a.service->run_sync();
    const SyncConfig a = s.a.config();
    // a only added a row between its two states, so the file with the most records is the newer
    // one.
    std::uint64_t newest_records = 0;
    for (const auto& entry : fs::directory_iterator(states_folder(s.sync_root(), a.generation, a.device_id))) {
        if (!entry.is_regular_file()) continue;
        const StateFile file = verify_state_file(entry.path());
        // A file with sequence 0 is left out of the comparison.
        if (file.sequence > 0) newest_records = std::max<std::uint64_t>(newest_records, file.records.size());
    }
    EXPECT_EQ(s.b.service->run_sync().applied, newest_records);
    EXPECT_EQ(s.b.state().last_applied, newest_records);
}

// Two devices that have synced until nothing is left to do: later runs take the short way.
struct Settled : testing::SharedFolder {
    Settled() {
        a.add_task("one");
        a.add_task("two");
        a.service->connect_folder(folder, ConnectMode::initialize_from_local);
        b.service->connect_folder(folder, ConnectMode::use_folder);
        for (int round = 0; round < 3; ++round) both();
    }
    void both() {
        a.service->run_sync();
        b.service->run_sync();
    }
    // State file names sort by age, so the greatest path in a's folder is its latest state. Other
    // names are skipped, and an empty path means that a has no state file at all.
    fs::path newest_of_a() const {
        const SyncConfig config = a.config();
        fs::path newest;
        for (const auto& entry : fs::directory_iterator(states_folder(sync_root(), config.generation, config.device_id))) {
            if (is_state_file_name(entry.path().filename().string())) newest = std::max(newest, entry.path());
        }
        return newest;
    }
};

// The shortcut for settled runs must neither do work when nothing changed nor hide a change. The
// first block checks the former; each case then disturbs a settled pair in one way and expects
// both devices to agree again.
TEST(SyncRun, SettledRunsStillCarryEveryChange) {
    {
        Settled s;
        // The sum of all version numbers moves as soon as a fold assigns a new one, so an equal
        // sum before and after means that the run left the versions alone.
        const auto versions = [&] { return s.a.count("SELECT total(seq) FROM sync_row_versions"); };
        const std::int64_t before = versions();
        const fs::path newest = s.newest_of_a();
        s.a.service->run_sync();
        ASSERT_EQ(versions(), before) << "a run with nothing new should not fold";
        EXPECT_EQ(s.newest_of_a(), newest);
    }
    struct Case {
        const char* name;
        std::function<void(Settled&)> change;
        std::vector<std::string> titles;
    } cases[] = {
        {"an edit here", [](Settled& s) { s.a.db().execute("UPDATE tasks SET title='changed' WHERE title='one'"); },
         {"changed", "two"}},
        {"a delete here", [](Settled& s) { s.a.db().execute("DELETE FROM tasks WHERE title='two'"); }, {"one"}},
        {"a file from the peer", [](Settled& s) {
             s.b.add_task("three");
             s.b.service->run_sync();
         },
         {"one", "three", "two"}},
        {"the own newest file gone", [](Settled& s) { fs::remove(s.newest_of_a()); }, {"one", "two"}},
    };
    for (const Case& c : cases) {
        Settled s;
        c.change(s);
        // In the peer case b has already published, so a's first run here must notice the file. A
        // change on a reaches b within the same round, as a runs first.
        s.both();
        s.both();
        EXPECT_EQ(task_titles(s.a), c.titles) << c.name;
        EXPECT_EQ(task_titles(s.b), c.titles) << c.name;
        EXPECT_FALSE(s.newest_of_a().empty()) << c.name;
    }
}

// The state a connection publishes is what the rows hold: the first run after it, with
// nothing changed, neither folds nor reads the folder's states, whichever way it connected.
TEST(SyncRun, TheFirstRunAfterAConnectTakesTheShortWay) {
    const struct {
        const char* name;
        ConnectMode mode;
    } cases[] = {{"initialize", ConnectMode::initialize_from_local},
                 {"join", ConnectMode::join_existing},
                 {"use the folder", ConnectMode::use_folder}};
    for (const auto& c : cases) {
        testing::SharedFolder s;
        SyncEnvironment env = system_sync_environment();
        std::vector<std::string> steps;
        // The hook records each step that a service passes through. The vector is declared before
        // the services, so it outlives the reference they hold to it.
        env.reached = [&](std::string_view step) { steps.emplace_back(step); };
        s.a.add_task("one");
        s.b.add_task("on b");
        SyncService a(s.a.data, s.clock, env);
        SyncService b(s.b.data, s.clock, env);
        a.connect_folder(s.folder, ConnectMode::initialize_from_local);
        // When initializing, a is the connecting device under test. Otherwise a only prepares the
        // folder, and b is connected and measured.
        const bool first = c.mode == ConnectMode::initialize_from_local;
        if (!first) b.connect_folder(s.folder, c.mode);
        SyncService& connecting = first ? a : b;
        const testing::Home& home = first ? s.a : s.b;
        const auto versions = [&] { return home.count("SELECT total(seq) FROM sync_row_versions"); };
        const std::int64_t before = versions();
        // Drops the steps recorded while connecting, since importing is expected there and only
        // the following run must do without it.
        steps.clear();
        connecting.run_sync();
        EXPECT_EQ(versions(), before) << c.name;
        EXPECT_THAT(steps, ::testing::Not(::testing::Contains("import:verified"))) << c.name;
        EXPECT_EQ(home.state().last_error, "") << c.name;
    }
}

// Writers that keep the lock: the run waits, gives way and retries; where they never let go,
// it fails with a sentence, in its answer and in the status.
TEST(SyncRun, ARunMeetingSustainedWritingWaitsAndRetries) {
    const struct {
        const char* name;
        std::chrono::milliseconds held;
        std::string error;
    } cases[] = {{"a write longer than the busy timeout", std::chrono::milliseconds(150), ""},
                 {"the lock never let go", std::chrono::milliseconds(2000), "数据库正忙，请稍后重试"}};
    for (const auto& c : cases) {
        testing::SharedFolder s;
        s.a.add_task("one");
        s.a.service->connect_folder(s.folder, ConnectMode::initialize_from_local);
        SyncEnvironment env = system_sync_environment();
        // A held lock of 150 ms outlasts a single 50 ms wait about three times, so the run can
        // succeed only by trying again; 2000 ms is meant to outlast all the retries.
        env.busy_timeout = std::chrono::milliseconds(50);
        SyncService patient(s.a.data, s.clock, env);
        std::atomic<bool> holding = false;
        std::thread writer([&] {
            Connection db = s.a.db();
            // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, and the
            // flag is set only after that, so the run below cannot slip in before the lock is
            // held.
            db.execute_batch("BEGIN IMMEDIATE");
            db.execute("INSERT INTO tasks(title,status,created_at,updated_at) VALUES('held','next',1,1)");
            holding = true;
            std::this_thread::sleep_for(c.held);
            db.execute_batch("COMMIT");
        });
        while (!holding) std::this_thread::yield();
        EXPECT_EQ(sync_error_of([&] { patient.run_sync(); }), c.error) << c.name;
        EXPECT_EQ(s.a.state().last_error, c.error) << c.name;
        writer.join();
        // With the writer gone the same service must recover by itself. The row committed under
        // the lock is then published and reaches b in both cases.
        patient.run_sync();
        s.b.service->connect_folder(s.folder, ConnectMode::use_folder);
        EXPECT_EQ(task_titles(s.b), (std::vector<std::string>{"held", "one"})) << c.name;
    }
}

// Rows that alone pass what a state may hold are refused before the run folds or merges
// anything: the database keeps its versions as they were, and the rest syncs once they fit.
TEST(SyncRun, AStateBeyondTheLimitIsRefusedBeforeAnythingIsFolded) {
    Settled s;
    SyncEnvironment small = system_sync_environment();
    // Chosen between the two loads: one row with 300 characters of notes fits, while 200 rows
    // carry 200 × 300 = 60,000 in notes alone.
    small.state_limit = 40'000;
    SyncService limited(s.a.data, s.clock, small);
    {
        // Many edits of one row count once, by its newest image: no refusal.
        Connection db = s.a.db();
        for (int i = 0; i < 200; ++i) db.execute("UPDATE tasks SET notes=?1 WHERE title='one'", std::string(300, 'a' + i % 26));
    }
    limited.run_sync();
    // Gives the refused run something to merge as well, so that the unchanged snapshot also proves
    // that b's file was not applied.
    s.b.add_task("from b");
    s.b.service->run_sync();
    {
        Connection db = s.a.db();
        for (int i = 0; i < 200; ++i) {
            db.execute("INSERT INTO tasks(title,notes,status,created_at,updated_at) VALUES(?1,?2,'next',1,1)",
                       "big " + std::to_string(i), std::string(300, 'x'));
        }
    }
    // Packs three counts into one number: 5 versions, 4 entities and 3 applied files give
    // 5,004,003. The parts stay apart as long as the last two are below 1000.
    const auto snapshot = [&] {
        return s.a.count("SELECT count(*) FROM sync_row_versions") * 1'000'000 + s.a.count("SELECT count(*) FROM sync_entities") * 1000 +
               s.a.count("SELECT count(*) FROM sync_applied");
    };
    const auto before = snapshot();
    const fs::path newest = s.newest_of_a();
    EXPECT_EQ(testing::sync_error_of([&] { limited.run_sync(); }),
              "本次数据超过 128 MiB 安全处理范围；本机记录已保留，未截断上传");
    EXPECT_EQ(snapshot(), before);
    // The 200 inserts are still queued as pending edits, which is what lets a later run publish
    // them.
    EXPECT_EQ(s.a.count("SELECT count(*) FROM sync_pending_edits"), 200);
    EXPECT_EQ(s.newest_of_a(), newest);
    EXPECT_EQ(s.a.state().last_error, "本次数据超过 128 MiB 安全处理范围；本机记录已保留，未截断上传");

    // These runs use the fixture's own service, which does not have the small limit.
    s.both();
    s.both();
    // The 200 big rows, "one", "two" and "from b" make 203.
    EXPECT_EQ(s.b.count("SELECT count(*) FROM tasks"), 203);
    EXPECT_EQ(s.b.count("SELECT length(notes) FROM tasks WHERE title='one'"), 300);
    EXPECT_EQ(s.a.count("SELECT count(*) FROM tasks WHERE title='from b'"), 1);
}

TEST(SyncRun, SettledRunStillNoticesADamagedNewestFile) {
    Settled s;
    const fs::path newest = s.newest_of_a();
    // One added space leaves the content readable but changes the bytes, so the file no longer
    // verifies.
    spit(newest, slurp(newest) + " ");
    // The run does not throw: it removes the damaged file, publishes again and leaves the sentence
    // as a notice in the status.
    s.a.service->run_sync();
    EXPECT_EQ(s.a.state().last_error,
              "本机已发布的同步文件 " + newest.filename().string() + " 已损坏或不完整，已移除并重新发布本机数据");
    EXPECT_NE(s.newest_of_a(), newest) << "published afresh in the same run";
}

// The settled mark outlives the program: the first run after a start takes the short way,
// yet nothing that happened while the program was down is skipped.
TEST(SyncRun, SettledMarkSurvivesARestart) {
    const auto restart = [](Settled& s) { s.a.service = std::make_unique<SyncService>(s.a.data, s.clock); };
    const auto versions = [](Settled& s) { return s.a.count("SELECT total(seq) FROM sync_row_versions"); };
    {
        Settled s;
        const std::int64_t before = versions(s);
        const fs::path newest = s.newest_of_a();
        restart(s);
        s.a.service->run_sync();
        EXPECT_EQ(versions(s), before) << "a restarted run with nothing new should not fold";
        EXPECT_EQ(s.newest_of_a(), newest);
    }
    struct Case {
        const char* name;
        std::function<void(Settled&)> while_down;
        std::vector<std::string> titles;
        // False for the missing file: it is published again from unchanged rows, so a new file
        // appears while the version sum may stay the same.
        bool rows_change = true;  // else the fold finds every version as it was
    } cases[] = {
        {"an edit captured while down", [](Settled& s) { s.a.db().execute("UPDATE tasks SET title='changed' WHERE title='one'"); },
         {"changed", "two"}},
        {"a file from the peer", [](Settled& s) {
             s.b.add_task("three");
             s.b.service->run_sync();
         },
         {"one", "three", "two"}},
        {"the own newest file gone", [](Settled& s) { fs::remove(s.newest_of_a()); }, {"one", "two"}, false},
        {"a schema change while down",
         [](Settled& s) { s.a.db().execute("ALTER TABLE tasks ADD COLUMN scratch TEXT DEFAULT 'x'"); }, {"one", "two"}},
    };
    for (const Case& c : cases) {
        Settled s;
        const std::int64_t before = versions(s);
        const fs::path newest = s.newest_of_a();
        // The service is destroyed before the change, so nothing in memory can notice it; the new
        // service has only what was stored on disk.
        s.a.service.reset();
        c.while_down(s);
        restart(s);
        s.both();
        s.both();
        if (c.rows_change) EXPECT_NE(versions(s), before) << c.name;
        EXPECT_NE(s.newest_of_a(), newest) << c.name;
        EXPECT_EQ(task_titles(s.a), c.titles) << c.name;
        EXPECT_EQ(task_titles(s.b), c.titles) << c.name;
    }
}

TEST(SyncRun, RestartedRunNoticesANewestFileRewrittenInPlace) {
    Settled s;
    const fs::path newest = s.newest_of_a();
    s.a.service.reset();
    // One byte changed, size, inode and modification time kept: only the change time tells.
    struct stat before {};
    ASSERT_EQ(::stat(newest.c_str(), &before), 0);
    std::string bytes = slurp(newest);
    bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'x' ? 'y' : 'x';
    {
        // Opening for both reading and writing neither truncates nor replaces the file. The block
        // closes the stream before the times are restored, as a later flush would move the
        // modification time again.
        std::fstream out(newest, std::ios::in | std::ios::out | std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, newest.c_str(), times, 0), 0);
    s.a.service = std::make_unique<SyncService>(s.a.data, s.clock);
    s.a.service->run_sync();
    EXPECT_THAT(s.a.state().last_error, ::testing::StartsWith("本机已发布的同步文件 " + newest.filename().string()));
    EXPECT_NE(s.newest_of_a(), newest) << "the same run writes a fresh state";
}

// The folder's manifest decides who is primary, and the flag in the settings is a copy brought up
// to date by a run. That is why a already answers no while its own config still says yes.
TEST(SyncRun, AiPrimaryMovesBetweenDevices) {
    testing::SharedFolder s;
    s.a.add_task("one");
    s.a.service->connect_folder(s.folder, ConnectMode::initialize_from_local);
    s.b.service->connect_folder(s.folder, ConnectMode::use_folder);
    EXPECT_EQ(s.b.service->make_ai_primary().ai_primary, true);
    EXPECT_TRUE(s.b.service->is_ai_primary_device());
    EXPECT_FALSE(s.a.service->is_ai_primary_device());
    EXPECT_TRUE(s.a.config().ai_primary);
    // Saved between the handover and the run, to show that correcting the flag does not overwrite
    // the schedule.
    s.a.service->save_schedule(false, 45);
    s.a.service->run_sync();
    EXPECT_FALSE(s.a.config().ai_primary);
    EXPECT_EQ(s.a.config().interval_minutes, 45u);
    EXPECT_FALSE(s.a.config().enabled);
}

TEST(SyncLoop, DueLogic) {
    // 5 minutes are 300 seconds, so after an attempt at 1000 a run is due at 1300 and not yet at
    // 1299. A clock that reads earlier than the last attempt, such as 999, is not due either.
    const SyncConfig config{.interval_minutes = 5};
    struct Case {
        std::int64_t last_attempt;
        std::int64_t now;
        bool due;
    } cases[] = {
        {0, 1000, true}, {1000, 1299, false}, {1000, 1300, true}, {1000, 999, false}, {1000, 1000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sync_due(config, SyncState{.last_attempt = c.last_attempt}, c.now), c.due) << c.now;
    }
}

// The first two settings each lack one condition, being disabled or having no folder, and must
// leave no trace. The third meets both, and its failure is recorded without being thrown out of
// the tick.
TEST(SyncLoop, TickRunsOnlyWhenEnabledConnectedAndDue) {
    testing::SharedFolder s;
    // A folder but no dataset: every due tick produces one failed run.
    spit(sync_settings_path(s.a.data),
         to_json(SyncConfig{.directory = s.folder.string(), .enabled = false, .device_id = "dev-a"}).dump());
    s.a.service->tick();
    EXPECT_EQ(s.a.state().phase, "");
    spit(sync_settings_path(s.a.data),
         to_json(SyncConfig{.enabled = true, .interval_minutes = 5, .device_id = "dev-a"}).dump());
    s.a.service->tick();
    EXPECT_EQ(s.a.state().phase, "");

    spit(sync_settings_path(s.a.data),
         to_json(SyncConfig{.directory = s.folder.string(), .interval_minutes = 5, .device_id = "dev-a"}).dump());
    s.a.service->tick();
    EXPECT_EQ(s.a.state().last_error, "请先连接同步文件夹");
    const std::int64_t first = s.a.state().last_attempt;
    // 299 seconds are one short of the interval; the single second added next makes it due.
    s.clock.advance(299);
    s.a.service->tick();
    EXPECT_EQ(s.a.state().last_attempt, first);
    s.clock.advance(1);
    s.a.service->tick();
    EXPECT_EQ(s.a.state().last_attempt, first + 300);
    s.clock.set(first);  // set back
    s.a.service->tick();
    EXPECT_EQ(s.a.state().last_attempt, first + 300);
}

// The loop ticks every 5 ms on a thread of its own, so the first failed run is awaited by polling.
// After the stop the clock jumps an hour ahead, which would make a run due at once if a tick still
// came.
TEST(SyncLoop, RunsOnItsOwnThreadUntilStopped) {
    testing::SharedFolder s;
    spit(sync_settings_path(s.a.data),
         to_json(SyncConfig{.directory = s.folder.string(), .interval_minutes = 5, .device_id = "dev-a"}).dump());
    ServiceSupervisor supervisor;
    supervisor.start(std::make_unique<SyncLoop>([&]() -> SyncService& { return *s.a.service; },
                                                std::chrono::milliseconds(5)));
    EXPECT_TRUE(testing::eventually([&] { return s.a.state().phase == "failed"; }));
    supervisor.stop();
    const std::string before = slurp(sync_state_path(s.a.data));
    s.clock.advance(3600);
    // Six tick periods, enough for a loop that was still running to rewrite the state file.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(slurp(sync_state_path(s.a.data)), before);
}

}  // namespace
}  // namespace qalo
