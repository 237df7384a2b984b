// Workspace folder scans over 50,000 files, side by side with `find` printing size,
// time and path of every entry: the first scan (baseline), an unchanged rescan, and
// the longest single write batch of either (the time other commands may wait); then
// what a bind does: the live watch, the inventory scan and the document index.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "db/shared_connection.hpp"
#include "workspace/document_index.hpp"
#include "workspace/inventory.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/walk.hpp"
#include "workspace/watcher.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace {

using qalo::bench::Clock;
using qalo::bench::ms_since;
namespace fs = std::filesystem;

// 50 folders of 10 subfolders of 100 small files.
class Tree {
public:
    Tree() {
        dir_ = qalo::bench::fresh_dir();
        // The document index writes its cache below the local root and checks the roots
        // against the data directory.
        ::setenv("APPDATA", (dir_ / "data").c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
        for (int a = 0; a < 50; ++a) {
            for (int b = 0; b < 10; ++b) {
                const fs::path folder = root() / fmt::format("project-{:02}", a) / fmt::format("part-{}", b);
                fs::create_directories(folder);
                for (int f = 0; f < 100; ++f) {
                    std::ofstream(folder / fmt::format("note-{:03}.md", f)) << "# note " << f << "\n";
                }
            }
        }
        fresh_database();
    }
    // A new database file, so that a first scan meets an empty one.
    void fresh_database() {
        db_.reset();
        shared_.take_db();
        fs::remove_all(dir_ / "db");
        fs::create_directories(dir_ / "db");
        db_ = qalo::open_database(dir_ / "db" / "qalo-desktop.db");
        db_->execute("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('w', ?1, 1, "
                     "1, 1)",
                     root().string());
        workspace_id_ = db_->last_insert_rowid();
        shared_.set_db(qalo::open_database(dir_ / "db" / "qalo-desktop.db"));
    }
    ~Tree() {
        db_.reset();
        shared_.take_db();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path root() const { return dir_ / "tree"; }
    qalo::Connection& db() { return *db_; }
    // The program's shared connection, which the live watcher records on.
    qalo::SharedConnection& shared() { return shared_; }
    std::int64_t workspace_id() const { return workspace_id_; }

private:
    fs::path dir_;
    std::optional<qalo::Connection> db_;
    qalo::SharedConnection shared_;
    std::int64_t workspace_id_ = 0;
};

Tree& tree() {
    static Tree instance;
    return instance;
}

// Times every batch closure: the lock is held for exactly that long.
struct TimedSession {
    explicit TimedSession(qalo::Connection& connection) : session(qalo::own_connection_session(connection)) {
        auto inner = session.run;
        session.run = [this, inner](const qalo::DbStep& step) {
            const auto start = Clock::now();
            inner(step);
            longest_ms = std::max(longest_ms, ms_since(start));
        };
    }
    qalo::DbSession session;
    double longest_ms = 0;
};

void run_find(const fs::path& root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string root_text = root.string();
    char* argv[] = {const_cast<char*>("find"), const_cast<char*>(root_text.c_str()),
                    const_cast<char*>("-printf"), const_cast<char*>("%s %T@ %p\n"), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start find");
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_FindTree(benchmark::State& state) {
    Tree& t = tree();
    run_find(t.root());  // warm the page cache
    for (auto _ : state) run_find(t.root());
}
BENCHMARK(BM_FindTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk alone: what the scans add to it is database work.
void BM_Walk(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) benchmark::DoNotOptimize(qalo::walk_workspace_files(t.root().string(), 1));
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstScan(benchmark::State& state) {
    Tree& t = tree();
    double longest_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.fresh_database();
        TimedSession timed(t.db());
        state.ResumeTiming();
        const auto result = qalo::scan_workspace_inventory(timed.session, t.workspace_id(), t.root().string());
        longest_ms = std::max(longest_ms, timed.longest_ms);
        if (result.scanned != 50000 || !result.first_scan) state.SkipWithError("unexpected scan result");
    }
    state.counters["longest_batch_ms"] = longest_ms;
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedRescan(benchmark::State& state) {
    Tree& t = tree();
    t.fresh_database();
    TimedSession timed(t.db());
    qalo::scan_workspace_inventory(timed.session, t.workspace_id(), t.root().string());
    timed.longest_ms = 0;
    for (auto _ : state) {
        const auto result = qalo::scan_workspace_inventory(timed.session, t.workspace_id(), t.root().string());
        if (result.scanned != 50000 || result.first_scan || result.modified != 0) {
            state.SkipWithError("unexpected scan result");
        }
    }
    state.counters["longest_batch_ms"] = timed.longest_ms;
}
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bind after the workspace row exists, on an empty inventory: the command starts the
// live watcher, then the background reconcile scans and indexes (here on the calling
// thread). The document index is filled beforehand, so the reading of documents is not
// what is measured. `shared_walk` lists the tree once for both passes, as the reconcile
// does; otherwise each pass lists it. The watcher goes on watching after the bind, so
// its stop is not part of it.
qalo::MainWorkspaceWatcher bind_once(Tree& t, const qalo::DbSession& session, bool shared_walk) {
    qalo::MainWorkspaceWatcher watcher = qalo::start_workspace_watcher(t.shared(), t.root());
    if (shared_walk) {
        qalo::reconcile_workspace(session, t.workspace_id(), t.root().string());
    } else {
        qalo::scan_workspace_inventory(session, t.workspace_id(), t.root().string());
        qalo::index_workspace_documents(session, t.workspace_id(), t.root().string());
    }
    return watcher;
}

void clear_inventory(Tree& t) { t.db().execute_batch("DELETE FROM workspace_file_state; DELETE FROM activity_events"); }

void bind(benchmark::State& state, bool shared_walk) {
    Tree& t = tree();
    t.fresh_database();
    TimedSession timed(t.db());
    qalo::index_workspace_documents(timed.session, t.workspace_id(), t.root().string());
    for (auto _ : state) {
        state.PauseTiming();
        clear_inventory(t);
        state.ResumeTiming();
        auto watcher = bind_once(t, timed.session, shared_walk);
        state.PauseTiming();
        watcher = {};
        state.ResumeTiming();
    }
}
void BM_BindOneListing(benchmark::State& state) { bind(state, true); }
void BM_BindListingPerPass(benchmark::State& state) { bind(state, false); }
BENCHMARK(BM_BindOneListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BindListingPerPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bind against `find` over the same tree, taken in turns so that both see the same
// machine load; `ratio` is the median of the pairs' ratios (bind / find).
void BM_BindAgainstFind(benchmark::State& state) {
    Tree& t = tree();
    t.fresh_database();
    TimedSession timed(t.db());
    qalo::index_workspace_documents(timed.session, t.workspace_id(), t.root().string());
    run_find(t.root());
    std::vector<double> binds, bind_cpus, finds, ratios;
    for (auto _ : state) {
        clear_inventory(t);
        const double cpu = qalo::bench::cpu_seconds(RUSAGE_SELF);
        auto start = Clock::now();
        auto watcher = bind_once(t, timed.session, true);
        binds.push_back(ms_since(start));
        bind_cpus.push_back((qalo::bench::cpu_seconds(RUSAGE_SELF) - cpu) * 1000);
        watcher = {};
        start = Clock::now();
        run_find(t.root());
        finds.push_back(ms_since(start));
        ratios.push_back(binds.back() / finds.back());
    }
    state.counters["bind_ms"] = qalo::bench::median(binds);
    state.counters["bind_cpu_ms"] = qalo::bench::median(bind_cpus);
    state.counters["find_ms"] = qalo::bench::median(finds);
    state.counters["ratio"] = qalo::bench::median(ratios);
}
BENCHMARK(BM_BindAgainstFind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// The bind's steps one at a time, each the median of its turns: where the bind's time goes.
void BM_BindPhases(benchmark::State& state) {
    Tree& t = tree();
    t.fresh_database();
    TimedSession timed(t.db());
    qalo::index_workspace_documents(timed.session, t.workspace_id(), t.root().string());
    std::vector<double> watch, walk, scan, index;
    const auto lap = [](std::vector<double>& into, Clock::time_point& start) {
        into.push_back(ms_since(start));
        start = Clock::now();
    };
    for (auto _ : state) {
        clear_inventory(t);
        auto start = Clock::now();
        auto watcher = qalo::start_workspace_watcher(t.shared(), t.root());
        lap(watch, start);
        const qalo::WorkspaceWalk listing = qalo::walk_workspace_files(t.root().string(), t.workspace_id());
        lap(walk, start);
        qalo::scan_workspace_inventory(timed.session, t.workspace_id(), listing);
        lap(scan, start);
        qalo::index_workspace_documents(timed.session, t.workspace_id(), listing);
        lap(index, start);
    }
    state.counters["watch_ms"] = qalo::bench::median(watch);
    state.counters["walk_ms"] = qalo::bench::median(walk);
    state.counters["scan_ms"] = qalo::bench::median(scan);
    state.counters["index_ms"] = qalo::bench::median(index);
}
BENCHMARK(BM_BindPhases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
