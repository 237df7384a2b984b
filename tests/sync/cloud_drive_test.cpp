// Three installations on one folder: what a cloud drive or a crash does to the folder, and how
// every device still converges with nothing left that cannot be closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "service_fixture.hpp"
#include "sync/conflicts.hpp"
#include "sync/export.hpp"
#include "sync/formats.hpp"
#include "sync/state_files.hpp"
#include "sync/state_io.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Home;
using testing::slurp;
using testing::spit;
using testing::sync_error_of;

constexpr std::string_view kFolderGone = "同步目录当前不可用或尚未完整到达";

// Small chunks and batches: a few rows travel in several chunks and merge in several batches.
SyncEnvironment small_environment() {
    SyncEnvironment env = system_sync_environment();
    env.chunk_above = 2048;
    env.chunk_fill = 1024;
    env.batch_rows = 4;
    return env;
}

std::map<std::string, std::string> tasks_by_uid(const Home& home) {
    std::map<std::string, std::string> out;
    Connection db = home.db();
    Statement rows = db.query(
        "SELECT COALESCE(e.entity_uid,'no uid '||t.id),t.title FROM tasks t LEFT JOIN sync_entities e ON "
        "e.table_name='tasks' AND e.local_key=t.id");
    while (rows.step()) out[rows.get_text(0)] = rows.get_text(1);
    return out;
}

std::set<std::string> titles(const Home& home) {
    std::set<std::string> out;
    for (const auto& [uid, title] : tasks_by_uid(home)) out.insert(title);
    return out;
}

// None while the folder is not there (yet, or any more).
std::vector<fs::path> state_files_in(const fs::path& states) {
    return fs::is_directory(states) ? list_state_files(states) : std::vector<fs::path>{};
}

std::vector<std::string> chunks_of(const fs::path& state_file) { return read_state_file(slurp(state_file)).chunks; }

struct Cloud {
    testing::TempDir dir;
    testing::ManualClock clock{1'700'000'000};
    SyncEnvironment env = small_environment();
    fs::path folder = dir.path() / "cloud";
    std::vector<std::unique_ptr<Home>> homes;
    std::set<std::string> added;  // every title written, on whichever device

    Cloud() {
        fs::create_directories(folder);
        for (const char* name : {"a", "b", "c"}) homes.push_back(std::make_unique<Home>(dir.path() / name, clock, env));
    }
    Home& a() { return *homes[0]; }
    Home& b() { return *homes[1]; }
    Home& c() { return *homes[2]; }
    fs::path root() const { return folder / "QaloDesktop.sync"; }
    fs::path states(const Home& home) const {
        const SyncConfig config = home.config();
        return states_folder(root(), config.generation, config.device_id);
    }
    fs::path newest(const Home& home) const { return state_files_in(states(home)).back(); }
    std::string status(const Home& home) const { return home.state().last_error; }
    void restart(Home& home) { home.service = std::make_unique<SyncService>(home.data, clock, env); }
    std::int64_t times_applied(const Home& home, const fs::path& file) const {
        return home.db()
            .query_int("SELECT count(*) FROM sync_applied WHERE change_id LIKE '%:'||?1", file.filename().string())
            .value_or(-1);
    }

    // Long notes, so three rows already travel in chunks.
    void add(Home& home, const std::string& title) {
        home.db().execute("INSERT INTO tasks(title,notes,status,created_at,updated_at) VALUES(?1,?2,'next',1,1)", title,
                          std::string(900, 'n') + title);
        added.insert(title);
    }
    void run(Home& home) {
        clock.advance(60);
        home.service->run_sync();
    }
    void connect(Home& home, ConnectMode mode) { home.service->connect_folder(folder, mode); }
    // A starts the folder, B and C take it over; each then writes a row, and A has them all.
    void connect_all() {
        add(a(), "a1");
        connect(a(), ConnectMode::initialize_from_local);
        connect(b(), ConnectMode::use_folder);
        connect(c(), ConnectMode::use_folder);
        add(b(), "b1");
        add(c(), "c1");
        for (Home* home : {&b(), &c(), &a()}) run(*home);
    }
    void settle() {
        for (int round = 0; round < 2; ++round) {
            for (auto& home : homes) run(*home);
        }
    }

    // Rows equal by uid everywhere, every open conflict closable, and once closed the same again.
    void expect_converged(const std::string& label, const std::set<std::string>& expected) {
        settle();
        bool closed = false;
        EXPECT_EQ(titles(a()), expected) << label;
        for (auto& home : homes) {
            EXPECT_EQ(tasks_by_uid(*home), tasks_by_uid(a())) << label << ", " << home->data.filename();
            EXPECT_EQ(status(*home), "") << label << ", " << home->data.filename();
            Connection db = home->db();
            for (const SyncConflict& conflict : query_open_conflicts(db)) {
                EXPECT_EQ(sync_error_of([&] { resolve_conflict(db, env, conflict.id, "remote"); }), "")
                    << label << ": " << conflict.table_name << "." << conflict.field;
                closed = true;
            }
        }
        if (!closed) return;
        settle();
        for (auto& home : homes) {
            EXPECT_EQ(tasks_by_uid(*home), tasks_by_uid(a())) << label << " after closing the conflicts";
            EXPECT_EQ(home->count("SELECT count(*) FROM sync_conflicts WHERE resolved_at IS NULL"), 0) << label;
        }
    }
    // No temporary file and no chunk that no state file lists, in any device's own folder.
    void expect_no_debris(const std::string& label) {
        for (auto& home : homes) {
            const fs::path own = states(*home);
            std::set<std::string> listed;
            for (const auto& file : state_files_in(own)) {
                for (const auto& chunk : chunks_of(file)) listed.insert(chunk + ".json");
            }
            for (const fs::path& folder : {own, own / "chunks"}) {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(folder, ec)) {
                    const std::string name = entry.path().filename().string();
                    EXPECT_FALSE(name.starts_with(".")) << label << ": " << entry.path();
                    if (folder == own / "chunks") {
                        EXPECT_TRUE(listed.contains(name)) << label << ": " << name;
                    }
                }
            }
        }
    }
};

// The first chunk a state file lists that the file before it did not.
fs::path new_chunk_of(Cloud& cloud, const Home& home) {
    const auto files = state_files_in(cloud.states(home));
    const auto before = chunks_of(files[files.size() - 2]);
    for (const auto& chunk : chunks_of(files.back())) {
        if (std::find(before.begin(), before.end(), chunk) == before.end()) {
            return cloud.states(home) / "chunks" / (chunk + ".json");
        }
    }
    return {};
}

// One of B's files is not whole yet: A names it, applies the rest, still publishes, and takes it
// once it is whole.
void peer_file_still_arriving(Cloud& cloud, const std::function<fs::path()>& pick,
                              const std::function<void(const fs::path&, const std::string&)>& spoil,
                              const std::string& message) {
    cloud.add(cloud.b(), "b2");
    cloud.run(cloud.b());
    const fs::path file = pick();
    ASSERT_FALSE(file.empty());
    const std::string bytes = slurp(file);
    spoil(file, bytes);
    cloud.add(cloud.c(), "c2");
    cloud.run(cloud.c());
    cloud.add(cloud.a(), "a2");
    cloud.run(cloud.a());
    const std::string status = cloud.status(cloud.a());
    EXPECT_THAT(status, HasSubstr(cloud.b().config().device_id));
    EXPECT_THAT(status, HasSubstr(cloud.newest(cloud.b()).filename().string()));
    EXPECT_THAT(status, HasSubstr(message));
    EXPECT_TRUE(titles(cloud.a()).contains("c2")) << "the other device's file applied";
    cloud.run(cloud.a());
    EXPECT_THAT(cloud.status(cloud.a()), HasSubstr(message)) << "named while it stays as it is";
    cloud.run(cloud.c());
    EXPECT_TRUE(titles(cloud.c()).contains("a2")) << "A still published";
    spit(file, bytes);  // the drive finishes
    cloud.run(cloud.a());
    EXPECT_TRUE(titles(cloud.a()).contains("b2"));
    EXPECT_EQ(cloud.status(cloud.a()), "");
}

// A's data folder put back from a copy: it publishes a sequence B has applied already, with
// other rows, before the original file reaches it again.
void reused_sequence(Cloud& cloud) {
    Home& a = cloud.a();
    const fs::path image = cloud.dir.path() / "a-image";
    fs::copy(a.data, image, fs::copy_options::recursive);
    cloud.add(a, "a-original");
    cloud.run(a);
    const fs::path original = cloud.newest(a);
    cloud.run(cloud.b());
    const fs::path held = cloud.dir.path() / "held";
    fs::rename(original, held);

    fs::remove_all(a.data);
    fs::copy(image, a.data, fs::copy_options::recursive);
    cloud.restart(a);
    cloud.add(a, "a-restored");
    cloud.run(a);
    const fs::path copy = cloud.newest(a);
    ASSERT_NE(copy, original);
    ASSERT_EQ(copy.filename().string().substr(0, 27), original.filename().string().substr(0, 27)) << "one sequence";
    fs::rename(held, original);

    const std::string device = a.config().device_id;
    cloud.add(cloud.b(), "b2");
    cloud.run(cloud.b());
    EXPECT_THAT(cloud.status(cloud.b()), HasSubstr(device));
    EXPECT_THAT(cloud.status(cloud.b()), HasSubstr(copy.filename().string()));
    EXPECT_THAT(cloud.status(cloud.b()), HasSubstr("同一设备序号出现不同内容"));
    cloud.run(cloud.c());
    EXPECT_TRUE(titles(cloud.c()).contains("b2")) << "B still published";
    // C had neither: it takes one and names the other (whose chunks A's copy may have cleared
    // away as litter of its own folder), never with a database's text.
    EXPECT_THAT(cloud.status(cloud.c()), HasSubstr(device));
    EXPECT_THAT(cloud.status(cloud.c()), Not(HasSubstr("UNIQUE")));
    // A notices at its next export and numbers past both; one more run of everyone settles it.
    cloud.run(a);
    EXPECT_GT(cloud.newest(a).filename().string().substr(6, 20), copy.filename().string().substr(6, 20));
    cloud.run(cloud.b());
    cloud.run(cloud.c());
    EXPECT_EQ(tasks_by_uid(cloud.b()), tasks_by_uid(a));
    EXPECT_EQ(tasks_by_uid(cloud.c()), tasks_by_uid(a));
}

// The folder renamed away at each step where a run touches it: the run fails with the folder's
// text and nothing is made at the vanished path.
void folder_vanishing(Cloud& cloud) {
    const fs::path away = cloud.dir.path() / "away";
    for (const char* step : {"import:merged", "export:folded"}) {
        cloud.add(cloud.b(), std::string("b at ") + step);
        cloud.run(cloud.b());
        cloud.add(cloud.a(), std::string("a at ") + step);
        cloud.env.reached = [&](std::string_view at) {
            if (at == step) fs::rename(cloud.root(), away);
        };
        EXPECT_EQ(sync_error_of([&] { cloud.run(cloud.a()); }), kFolderGone) << step;
        cloud.env.reached = nullptr;
        EXPECT_FALSE(fs::exists(cloud.root())) << step;
        EXPECT_EQ(cloud.a().state().phase, "failed") << step;
        fs::rename(away, cloud.root());
    }
}

TEST(SyncCloudDrive, EveryDeviceKeepsExchangingWhateverOnePeersFilesLookLike) {
    struct Case {
        const char* name;
        std::function<void(Cloud&)> act;
    } cases[] = {
        {"a truncated newest state",
         [](Cloud& c) {
             peer_file_still_arriving(
                 c, [&] { return c.newest(c.b()); },
                 [](const fs::path& file, const std::string& bytes) { spit(file, bytes.substr(0, bytes.size() / 2)); },
                 "同步文件校验失败，请等待云盘下载完整后重试；本机数据未被此文件改写");
         }},
        {"a truncated chunk",
         [](Cloud& c) {
             peer_file_still_arriving(
                 c, [&] { return new_chunk_of(c, c.b()); },
                 [](const fs::path& file, const std::string& bytes) { spit(file, bytes.substr(0, bytes.size() / 2)); },
                 "同步分片校验失败，未应用此包；请等待云盘下载完整后重试，本机数据未被此包改写");
         }},
        {"a chunk not arrived yet",
         [](Cloud& c) {
             peer_file_still_arriving(
                 c, [&] { return new_chunk_of(c, c.b()); }, [](const fs::path& file, const std::string&) { fs::remove(file); },
                 "部分同步分片尚未到达，请等待云盘完成后重试；本机数据未被此包改写");
         }},
        {"the own newest file damaged",
         [](Cloud& c) {
             const fs::path own = c.newest(c.a());
             spit(own, slurp(own).substr(0, 20));
             c.run(c.a());
             EXPECT_THAT(c.status(c.a()), HasSubstr("本机已发布的同步文件 " + own.filename().string()));
             EXPECT_NE(c.newest(c.a()), own);
             EXPECT_EQ(sync_error_of([&] { verify_state_file(c.newest(c.a())); }), "");
         }},
        {"a chunk of the own newest state cut short",
         [](Cloud& c) {
             const fs::path own = c.newest(c.a());
             const fs::path chunk = own.parent_path() / "chunks" / (chunks_of(own).front() + ".json");
             spit(chunk, slurp(chunk).substr(0, 20));
             c.add(c.a(), "a2");
             c.run(c.a());
             EXPECT_EQ(sync_error_of([&] { verify_state_file(c.newest(c.a())); }), "");
         }},
        {"a reused sequence", reused_sequence},
        {"\"name (1).json\" copies",
         [](Cloud& c) {
             for (Home* home : {&c.a(), &c.b()}) {
                 const fs::path newest = c.newest(*home);
                 fs::copy_file(newest, newest.parent_path() / (newest.stem().string() + " (1).json"));
                 const fs::path chunk = newest.parent_path() / "chunks" / (chunks_of(newest).at(0) + ".json");
                 fs::copy_file(chunk, chunk.parent_path() / (chunk.stem().string() + " (1).json"));
             }
             c.add(c.b(), "b2");
             c.run(c.b());
             c.run(c.a());
             EXPECT_TRUE(titles(c.a()).contains("b2"));
         }},
        {"a drive client's copy of a whole device folder",
         [](Cloud& c) {
             const fs::path device = c.states(c.b()).parent_path();
             fs::copy(device, device.parent_path() / (device.filename().string() + " (1)"), fs::copy_options::recursive);
             c.add(c.b(), "b2");
             c.run(c.b());
             c.run(c.a());
             EXPECT_TRUE(titles(c.a()).contains("b2"));
             EXPECT_EQ(c.status(c.a()), "") << "the copy is no device";
         }},
        {"another drive client's partial downloads and conflict copies",
         [](Cloud& c) {
             // What a drive client leaves: its own partials, its conflict copies of state files
             // and chunks, and a half-made file of its own under a name of ours.
             const fs::path theirs = c.states(c.b());
             const fs::path newest = c.newest(c.b());
             const std::string bytes = slurp(newest);
             const std::string stem = newest.stem().string();
             const fs::path chunk = theirs / "chunks" / (chunks_of(newest).at(0) + ".json");
             const std::vector<fs::path> litter = {
                 theirs / (".syncthing." + newest.filename().string() + ".tmp"),
                 theirs / (stem + ".sync-conflict-20260101-120000-ABCDEFG.json"),
                 theirs / ("~" + stem + ".tmp"),
                 theirs / "chunks" / (".syncthing." + chunk.filename().string() + ".tmp"),
                 theirs / "chunks" / (chunk.stem().string() + ".sync-conflict-20260101-120000-ABCDEFG.json"),
                 c.states(c.a()) / (".syncthing." + c.newest(c.a()).filename().string() + ".tmp"),
             };
             for (const fs::path& file : litter) spit(file, bytes.substr(0, bytes.size() / 2));
             c.add(c.b(), "b2");
             c.run(c.b());
             c.run(c.a());
             EXPECT_TRUE(titles(c.a()).contains("b2"));
             EXPECT_EQ(c.status(c.a()), "") << "no file of another client is named";
             for (const fs::path& file : litter) EXPECT_TRUE(fs::exists(file)) << "left to the client that made it: " << file;
         }},
        {"an older file arriving late",
         [](Cloud& c) {
             c.add(c.b(), "b2");
             c.run(c.b());
             const fs::path older = c.newest(c.b());
             const fs::path held = c.dir.path() / "held";
             fs::rename(older, held);
             c.add(c.b(), "b3");
             c.run(c.b());
             c.run(c.a());
             fs::rename(held, older);
             c.run(c.a());
             EXPECT_EQ(c.times_applied(c.a(), older), 0) << "superseded by the newer one";
         }},
        {"the folder vanishing mid-run", folder_vanishing},
    };
    for (const Case& c : cases) {
        Cloud cloud;
        cloud.connect_all();
        c.act(cloud);
        cloud.expect_converged(c.name, cloud.added);
    }
}

// Every state file in the folder, of every device.
std::set<fs::path> all_state_files(const Cloud& cloud) {
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(cloud.root())) {
        if (is_state_file_name(entry.path().filename().string())) files.insert(entry.path());
    }
    return files;
}

// A's data folder copied to a second computer, both running: the copy takes an identity of its
// own (and says so once), everything converges, and then a quiet round publishes and applies
// nothing anywhere.
TEST(SyncCloudDrive, ADataFolderCopiedToASecondComputerSettlesUnderItsOwnIdentity) {
    Cloud cloud;
    cloud.connect_all();
    const fs::path copy_dir = cloud.dir.path() / "a-copy";
    fs::copy(cloud.a().data, copy_dir, fs::copy_options::recursive);
    cloud.homes.push_back(std::make_unique<Home>(copy_dir, cloud.clock, cloud.env));
    Home& copy = *cloud.homes.back();
    const std::string original_id = cloud.a().config().device_id;
    cloud.add(cloud.a(), "on the original");
    cloud.add(copy, "on the copy");
    cloud.run(cloud.a());
    cloud.run(copy);
    EXPECT_NE(copy.config().device_id, original_id);
    EXPECT_EQ(cloud.a().config().device_id, original_id);
    EXPECT_EQ(cloud.status(copy), "本机数据目录是从另一台电脑复制而来，已为本机换用新的同步身份");
    cloud.run(copy);
    EXPECT_EQ(cloud.status(copy), "") << "said once";
    cloud.settle();
    const std::set<fs::path> files = all_state_files(cloud);
    for (auto& home : cloud.homes) {
        cloud.clock.advance(60);
        EXPECT_EQ(home->service->run_sync().applied, 0u) << home->data.filename();
    }
    EXPECT_EQ(all_state_files(cloud), files) << "a quiet round publishes nothing";
    cloud.expect_converged("a copied data folder", cloud.added);
}

// A state past the cap is refused before anything is folded or written: by a connection (the
// folder stays empty, no manifest another device could join) and by a run (no version, no
// file), the database as it was, and a second run refused as fast.
TEST(SyncCloudDrive, AStatePastTheCapIsRefusedBeforeAnythingIsFoldedOrWritten) {
    constexpr std::string_view too_large = "本次数据超过 128 MiB 安全处理范围；本机记录已保留，未截断上传";
    Cloud cloud;
    Home& a = cloud.a();
    for (int i = 0; i < 40; ++i) cloud.add(a, "a" + std::to_string(i));
    const auto pages = [&] { return a.count("PRAGMA page_count"); };
    const auto versions = [&] { return a.count("SELECT count(*) FROM sync_row_versions"); };
    {
        Connection db = a.db();
        const auto bound = estimate_state_bytes(db, cloud.env, a.config().device_id);
        cloud.env.state_limit = bound - 1;
    }
    const std::int64_t pages_before = pages();
    EXPECT_EQ(sync_error_of([&] { cloud.connect(a, ConnectMode::initialize_from_local); }), too_large);
    EXPECT_TRUE(fs::is_empty(cloud.folder)) << "nothing in the folder";
    EXPECT_EQ(versions(), 0);
    EXPECT_LE(pages(), pages_before + 2);

    // Connected under the cap; the rows then grow past it.
    cloud.env.state_limit = 134'217'728;
    cloud.connect(a, ConnectMode::initialize_from_local);
    const fs::path published = cloud.newest(a);
    {
        Connection db = a.db();
        const auto bound = estimate_state_bytes(db, cloud.env, a.config().device_id);
        // The bound holds the state as written, and not by much more.
        std::uint64_t written = fs::file_size(published);
        for (const auto& chunk : chunks_of(published)) written += fs::file_size(published.parent_path() / "chunks" / (chunk + ".json"));
        EXPECT_GE(bound, written);
        EXPECT_LE(bound, written + written / 4);
        cloud.env.state_limit = bound + 2000;
    }
    for (int i = 0; i < 20; ++i) cloud.add(a, "more" + std::to_string(i));
    const std::int64_t versions_before = versions();
    const std::int64_t grown_pages = pages();
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(sync_error_of([&] { cloud.run(a); }), too_large) << run;
        EXPECT_EQ(cloud.status(a), too_large);
        EXPECT_EQ(versions(), versions_before) << run;
        EXPECT_EQ(cloud.newest(a), published) << run;
        EXPECT_LE(pages(), grown_pages + 2) << run;
    }
    cloud.env.state_limit = 134'217'728;
    cloud.run(a);
    EXPECT_NE(cloud.newest(a), published) << "published once it fits";
}

// Runs `operation` in a child process that ends at `step` as a kill would: no unwinding, no
// cleanup, the database's open transaction left to its journal.
void killed_at(Cloud& cloud, const std::string& step, const std::function<void()>& operation) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cloud.env.reached = [&](std::string_view at) {
            if (at == step) ::_exit(137);
        };
        try {
            operation();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 137) << step << " was not reached";
}

TEST(SyncCloudDrive, AKillAtAnyStepLeavesAFolderThatSyncsOn) {
    const auto connect_others = [](Cloud& c) {
        c.connect(c.b(), ConnectMode::use_folder);
        c.connect(c.c(), ConnectMode::use_folder);
    };
    // Enough rows that the first state already travels in chunks.
    const auto rows_on_a = [](Cloud& c) {
        for (const char* title : {"a1", "a2", "a3"}) c.add(c.a(), title);
    };
    const auto rows_from_b = [](Cloud& c) {
        for (int i = 0; i < 6; ++i) c.add(c.b(), "b-more-" + std::to_string(i));
        c.run(c.b());
        c.add(c.a(), "a2");
    };
    struct Case {
        const char* name;
        const char* step;
        std::function<void(Cloud&)> before;     // what the folder holds when the kill comes
        std::function<void(Cloud&)> operation;  // killed once, then done again as the user would
        std::function<void(Cloud&)> after;
    } cases[] = {
        {"initialize, registered", "connect:registered", rows_on_a,
         [](Cloud& c) { c.connect(c.a(), ConnectMode::initialize_from_local); }, connect_others},
        {"initialize, manifest written", "connect:manifest", rows_on_a,
         [](Cloud& c) { c.connect(c.a(), ConnectMode::initialize_from_local); }, connect_others},
        {"initialize, chunks written", "export:chunks", rows_on_a,
         [](Cloud& c) { c.connect(c.a(), ConnectMode::initialize_from_local); }, connect_others},
        {"initialize, state published", "connect:exported", rows_on_a,
         [](Cloud& c) { c.connect(c.a(), ConnectMode::initialize_from_local); }, connect_others},
        {"replace, manifest written", "connect:manifest", [](Cloud& c) { c.connect_all(); },
         [](Cloud& c) { c.connect(c.b(), ConnectMode::replace_with_local); },
         [](Cloud& c) {
             c.connect(c.a(), ConnectMode::join_existing);
             c.connect(c.c(), ConnectMode::join_existing);
         }},
        {"use folder, merged", "import:merged",
         [](Cloud& c) {
             c.add(c.a(), "a1");
             c.connect(c.a(), ConnectMode::initialize_from_local);
         },
         [](Cloud& c) { c.connect(c.b(), ConnectMode::use_folder); },
         [](Cloud& c) { c.connect(c.c(), ConnectMode::use_folder); }},
        {"join, chunks written", "export:chunks",
         [&](Cloud& c) {
             rows_on_a(c);
             c.connect(c.a(), ConnectMode::initialize_from_local);
             c.add(c.b(), "b before joining");
         },
         [](Cloud& c) { c.connect(c.b(), ConnectMode::join_existing); },
         [](Cloud& c) { c.connect(c.c(), ConnectMode::use_folder); }},
        {"export, folded", "export:folded", [&](Cloud& c) { c.connect_all(); rows_from_b(c); },
         [](Cloud& c) { c.run(c.a()); }, nullptr},
        {"export, chunks written", "export:chunks", [&](Cloud& c) { c.connect_all(); rows_from_b(c); },
         [](Cloud& c) { c.run(c.a()); }, nullptr},
        {"export, state published", "export:published", [&](Cloud& c) { c.connect_all(); rows_from_b(c); },
         [](Cloud& c) { c.run(c.a()); }, nullptr},
        {"import, between batches", "import:batch", [&](Cloud& c) { c.connect_all(); rows_from_b(c); },
         [](Cloud& c) { c.run(c.a()); }, nullptr},
        {"merge, done", "import:merged", [&](Cloud& c) { c.connect_all(); rows_from_b(c); },
         [](Cloud& c) { c.run(c.a()); }, nullptr},
    };
    for (const Case& c : cases) {
        Cloud cloud;
        c.before(cloud);
        killed_at(cloud, c.step, [&] { c.operation(cloud); });
        EXPECT_EQ(sync_error_of([&] { c.operation(cloud); }), "") << c.name;
        if (c.after) c.after(cloud);
        for (Home* home : {&cloud.a(), &cloud.b(), &cloud.c()}) cloud.add(*home, std::string(c.name) + " then");
        cloud.expect_converged(c.name, cloud.added);
        cloud.expect_no_debris(c.name);
    }
}

}  // namespace
}  // namespace qalo
