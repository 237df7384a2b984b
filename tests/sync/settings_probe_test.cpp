/*
 * Checks the files the sync service relies on before it moves any data: the device's own settings
 * and state, and the manifest that tells what a chosen folder is. The tests write raw JSON into a
 * temporary directory and read it back through the public functions, comparing either the parsed
 * values or the exact sentence of the refusal. Settings are strict, since a wrong identity or
 * interval must stop the sync, while an unreadable state file just counts as a fresh one. Device
 * registration and the local reset run against a real database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "service_fixture.hpp"
#include "sync/probe.hpp"
#include "sync/settings.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::sync_error_of;

// Reading has no side effects: without a file each read makes up a new 36-character device id, and
// the id becomes lasting only with the first save. Absent fields take their defaults and unknown
// ones are ignored.
TEST(SyncSettings, MissingAndPartialFilesTakeDefaults) {
    testing::TempDir dir;
    const SyncConfig first = read_sync_config(dir.path());
    EXPECT_EQ(to_json(first).dump(), to_json(SyncConfig{.device_id = first.device_id}).dump());
    EXPECT_EQ(first.device_id.size(), 36u);
    EXPECT_NE(read_sync_config(dir.path()).device_id, first.device_id);
    EXPECT_FALSE(fs::exists(sync_settings_path(dir.path())));

    spit(sync_settings_path(dir.path()), R"({"interval_minutes":30,"unknown":[1]})");
    const SyncConfig partial = read_sync_config(dir.path());
    EXPECT_EQ(partial.interval_minutes, 30u);
    EXPECT_TRUE(partial.enabled);
    EXPECT_TRUE(partial.ai_primary);

    // A broken state is replaced by defaults, whereas broken settings are an error in the next
    // test.
    spit(sync_state_path(dir.path()), "not json");
    EXPECT_EQ(to_json(read_sync_state(dir.path())).dump(), to_json(SyncState{}).dump());
}

// Both ends of the interval range, 5 and 10080 minutes (7 × 1440), are allowed and their
// neighbours are not. 30.0 is refused for its type, and a repeated key is refused instead of
// letting one of its values win. An empty dataset id is valid, as it means not connected yet, but
// an empty device id is not.
TEST(SyncSettings, ValidationOfStoredFiles) {
    const std::string id(36, 'a');
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        {R"({"device_id":"d","interval_minutes":4})", "同步间隔需要在 5–10080 分钟之间"},
        {R"({"device_id":"d","interval_minutes":10081})", "同步间隔需要在 5–10080 分钟之间"},
        {R"({"device_id":"d","interval_minutes":5})", ""},
        {R"({"device_id":"d","interval_minutes":10080})", ""},
        {R"({"device_id":"d","interval_minutes":30.0})", "同步设置无法读取"},
        {R"({"device_id":""})", "本机同步身份无效"},
        {R"({"device_id":")" + std::string(101, 'x') + R"("})", "本机同步身份无效"},
        {R"({"device_id":"a.b"})", "本机同步身份无效"},
        {R"({"device_id":"a b"})", "本机同步身份无效"},
        {R"({"device_id":"d","dataset_id":""})", ""},
        {R"({"device_id":"d","generation":"x/y"})", "本机同步身份无效"},
        {"{", "同步设置无法读取"},
        {R"({"device_id":"d","device_id":"e"})", "同步设置无法读取"},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        spit(sync_settings_path(dir.path()), c.json);
        EXPECT_EQ(sync_error_of([&] { read_sync_config(dir.path()); }), c.error) << c.json;
    }
}

// A refused schedule must not touch the disk: it neither creates the file nor changes the interval
// saved before it.
TEST(SyncSettings, ScheduleBoundsAndFailureRecord) {
    testing::TempDir dir;
    SyncSettingsStore store(dir.path());
    for (const std::uint32_t bad : {0u, 4u, 10081u}) {
        EXPECT_EQ(sync_error_of([&] { store.save_schedule(true, bad); }), "同步间隔需要在 5–10080 分钟之间");
        EXPECT_FALSE(fs::exists(sync_settings_path(dir.path())));
    }
    const SyncConfig saved = store.save_schedule(false, 10080);
    const std::string bytes = slurp(sync_settings_path(dir.path()));
    EXPECT_EQ(bytes, to_json(saved).dump(2));
    EXPECT_EQ(store.save_schedule(true, 5).device_id, saved.device_id);  // the first write fixed it
    EXPECT_EQ(sync_error_of([&] { store.save_schedule(true, 4); }), "同步间隔需要在 5–10080 分钟之间");
    EXPECT_EQ(read_sync_config(dir.path()).interval_minutes, 5u);

    std::string message;
    // 1500 characters make 4500 bytes. The cut counts characters, not bytes, so it cannot split
    // one in the middle and leave invalid UTF-8 in the JSON.
    for (int i = 0; i < 1500; ++i) message += "错";
    record_sync_failure(dir.path(), message, 42);
    const SyncState state = read_sync_state(dir.path());
    EXPECT_EQ(state.phase, "failed");
    EXPECT_EQ(state.last_attempt, 42);
    EXPECT_EQ(state.last_error.size(), 3000u);  // 1000 characters of three bytes each
    EXPECT_TRUE(state.last_failure.is_null());

    // A coded failure is kept by its code too, for the page to word in its language.
    const Json coded{{"code", "SYNC_NOT_CONNECTED"}, {"params", Json::object()}, {"text", "请先连接同步文件夹"}};
    record_sync_failure(dir.path(), "请先连接同步文件夹", 43, coded);
    EXPECT_EQ(read_sync_state(dir.path()).last_failure, coded);
    EXPECT_EQ(to_json(read_sync_state(dir.path()))["last_failure"], coded);
}

// A writer that changes one field never brings back another writer's older value.
TEST(SyncSettings, ConcurrentWritersKeepEachOthersFields) {
    testing::TempDir dir;
    SyncSettingsStore store(dir.path());
    store.save_schedule(true, 5);
    std::thread primary([&] {
        for (int i = 0; i < 300; ++i) store.update([&](SyncConfig& c) { c.ai_primary = i % 2 == 0; });
    });
    for (std::uint32_t interval = 5; interval <= 305; ++interval) store.save_schedule(true, interval);
    primary.join();
    EXPECT_EQ(read_sync_config(dir.path()).interval_minutes, 305u);
}

// Registering twice leaves a single active row and stores the baseline in the local state. The
// reset then empties the content tables but keeps the device row, as the device itself stays
// known.
TEST(SyncSettings, DeviceRegistrationAndLocalReset) {
    testing::TempDir dir;
    Connection db = open_database(dir.path() / "qalo-desktop.db");
    const SyncConfig config{.device_id = "dev-1", .dataset_id = "ds", .generation = "g1"};
    register_sync_device(db, config);
    register_sync_device(db, config);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM sync_devices WHERE device_id='dev-1' AND active=1"), 1);
    EXPECT_EQ(db.query_text("SELECT dataset_id||'/'||generation FROM sync_local_state"), "ds/g1");

    db.execute("INSERT INTO works(title,status,created_at,updated_at) VALUES('w','active',1,1)");
    db.execute("INSERT INTO tasks(work_id,title,status,created_at,updated_at) VALUES(1,'t','next',1,1)");
    // Inserting alone must already have queued edits; otherwise the zero checked after the reset
    // would prove nothing.
    ASSERT_GT(db.query_int("SELECT count(*) FROM sync_pending_edits").value_or(0), 0);
    {
        WriteTransaction transaction = begin_immediate(db);
        // Runs inside the caller's transaction. The deletions must not be captured as edits, or
        // the next sync would pass them on to the peers, and capturing has to be switched on again
        // afterwards.
        reset_local_sync_data(db);
        transaction.commit();
    }
    EXPECT_EQ(db.query_int("SELECT (SELECT count(*) FROM works)+(SELECT count(*) FROM tasks)"), 0);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM sync_pending_edits"), 0);
    EXPECT_EQ(db.query_int("SELECT suppress_capture FROM sync_local_state"), 0);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM sync_devices"), 1);
}

// Each case builds one folder and names either the kind it should be given or the sentence it
// should be refused with. Entries count what else lies in the folder, hidden files included; where
// a sync root is recognised, the count is 0.
TEST(FolderProbe, Classifications) {
    const std::string valid =
        R"({"application":"QaloDesktop","format_version":1,"dataset_id":"ds-1","generation":"g_1","created_at":5})";
    const std::string unsupported = "同步目录来自不兼容版本，未进行任何覆盖";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string kind_or_error;
        std::uint64_t entries = 0;
    } cases[] = {
        {"empty", [](const fs::path&) {}, "empty"},
        {"hidden file", [](const fs::path& f) { spit(f / ".keep", ""); }, "unrelated", 1},
        {"three files", [](const fs::path& f) { for (auto n : {"a", "b", "c"}) spit(f / n, "x"); }, "unrelated", 3},
        {"root is a file", [](const fs::path& f) { spit(f / "QaloDesktop.sync", "x"); }, "同步目录名称已被其他文件占用"},
        {"no manifest", [](const fs::path& f) { fs::create_directories(f / "QaloDesktop.sync"); }, "incomplete"},
        {"valid", [&](const fs::path& f) { spit(f / "QaloDesktop.sync/qalo-workspace.json", valid); }, "existing"},
        {"application case",
         [&](const fs::path& f) {
             // Everything but the letter case of the application name is acceptable here, so only
             // an exact comparison can refuse it.
             spit(f / "QaloDesktop.sync/qalo-workspace.json",
                  R"({"application":"qalodesktop","format_version":2,"dataset_id":"d","generation":"g","created_at":5})");
         },
         unsupported},
        {"version 3",
         [&](const fs::path& f) {
             spit(f / "QaloDesktop.sync/qalo-workspace.json",
                  R"({"application":"QaloDesktop","format_version":3,"dataset_id":"d","generation":"g","created_at":5})");
         },
         unsupported},
        {"dataset with a space",
         [&](const fs::path& f) {
             spit(f / "QaloDesktop.sync/qalo-workspace.json",
                  R"({"application":"QaloDesktop","format_version":2,"dataset_id":"d 1","generation":"g","created_at":5})");
         },
         unsupported},
        {"unknown key",
         [&](const fs::path& f) {
             // Drops the closing brace and appends another member, which keeps the JSON well
             // formed: the extra key alone causes the refusal.
             spit(f / "QaloDesktop.sync/qalo-workspace.json", valid.substr(0, valid.size() - 1) + R"(,"x":1})");
         },
         "同步目录标识无法验证，未进行任何覆盖"},
        {"not json", [](const fs::path& f) { spit(f / "QaloDesktop.sync/qalo-workspace.json", "{"); },
         "同步目录标识无法验证，未进行任何覆盖"},
        {"too large",
         [&](const fs::path& f) {
             // Trailing spaces leave the JSON valid, so only the length, one byte past 64 KiB
             // (65536), can be the reason.
             spit(f / "QaloDesktop.sync/qalo-workspace.json", valid + std::string(65537 - valid.size(), ' '));
         },
         "同步目录标识异常，未进行任何覆盖"},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        c.make(dir.path());
        std::string outcome;
        // If the probe throws, outcome stays empty and the sentence is compared instead; the
        // checks inside the lambda apply only to folders that could be classified.
        const std::string error = sync_error_of([&] {
            const FolderProbe probe = probe_folder(dir.path());
            outcome = folder_kind_text(probe.kind);
            EXPECT_EQ(to_json(probe)["entries"], c.entries) << c.name;
            if (probe.kind == FolderKind::existing) EXPECT_EQ(to_json(probe)["dataset_id"], "ds-1");
        });
        EXPECT_EQ(error.empty() ? outcome : error, c.kind_or_error) << c.name;
    }

    testing::TempDir dir;
    spit(dir.path() / "file", "x");
    // A path that is missing and one that is a plain file give the same answer, since neither can
    // be used as a folder.
    for (const fs::path& path : {dir.path() / "missing", dir.path() / "file"}) {
        EXPECT_EQ(sync_error_of([&] { probe_folder(path); }), "请选择已存在且可访问的同步文件夹");
    }
    fs::create_directories(dir.path() / "real");
    // The link leads to a real, empty directory that would pass by itself, so the refusal is due
    // to the link alone.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(sync_error_of([&] { probe_folder(dir.path() / "link"); }),
              "应用写入路径包含符号链接或目录联接，已阻止操作");
}

}  // namespace
}  // namespace qalo
