// Calls over the real WebSocket transport and dispatcher: a small call with other
// windows polling, list replies of about 50 KB and of 50,000 rows read by a window
// that acknowledges late (as a browser does once a connection turns interactive),
// list_tasks against the same SELECT printed by the sqlite3 shell, and the program's
// memory after large lists. Figures: `build/bench/qalo_bench --benchmark_filter=Ack|Sqlite3|Rss`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "matters/tasks.hpp"
#include "support/command_fixture.hpp"
#include "support/ipc_client.hpp"
#include "support/running_program.hpp"
#include "program_runs.hpp"

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using Json = qalo::Json;

using qalo::bench::LateAckWindow;
using qalo::bench::year_start;

constexpr const char* tasks_select =
    "SELECT id, work_id, title, status, priority, due_at, scheduled_start, scheduled_end, notes, created_at, "
    "updated_at, completed_at FROM tasks WHERE 1=1 ORDER BY due_at IS NULL, due_at, id";

struct Served {
    qalo::testing::CommandFixture fixture;
    std::unique_ptr<qalo::IpcServer> server;
    explicit Served(bool seeded = false) {
        if (seeded) fixture.db([](qalo::Connection& c) { qalo::bench::seed_matters(c); });
        qalo::IpcServer::Options options;
        options.on_call = [this](qalo::IpcCall call) {
            if (!fixture.dispatcher.dispatch(call)) call.reply(qalo::IpcReply::failure("Command not found"));
        };
        server = std::make_unique<qalo::IpcServer>(std::move(options));
        server->start();
    }
};

Served& seeded_server() {
    static Served served(true);
    return served;
}

void BM_AppSettingsGetRoundTrip(benchmark::State& state) {
    Served served;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i) {
        pollers.emplace_back([&] {
            auto client = qalo::testing::IpcClient::connected(served.server->new_launch_url());
            while (!stop) client->call("app_settings_get", {{"key", "locale"}});
        });
    }
    auto client = qalo::testing::IpcClient::connected(served.server->new_launch_url());
    for (auto _ : state) benchmark::DoNotOptimize(client->call("app_settings_get", {{"key", "locale"}}));
    stop = true;
    for (auto& t : pollers) t.join();
}
BENCHMARK(BM_AppSettingsGetRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// list_tasks for one work: about 250 rows, a reply of about 50 KB.
void BM_ListTasksOneWorkLateAck(benchmark::State& state) {
    Served& served = seeded_server();
    LateAckWindow window(served.server->new_launch_url());
    std::size_t bytes = 0;
    for (auto _ : state) bytes = window.call("list_tasks", {{"workId", 17}});
    state.counters["reply_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ListTasksOneWorkLateAck)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

// Every list command over 50,000 rows, answered whole.
void BM_ListAllLateAck(benchmark::State& state, const char* cmd, Json args) {
    Served& served = seeded_server();
    LateAckWindow window(served.server->new_launch_url());
    std::size_t bytes = 0;
    for (auto _ : state) bytes = window.call(cmd, args);
    state.counters["reply_mib"] = static_cast<double>(bytes) / 1048576.0;
}
BENCHMARK_CAPTURE(BM_ListAllLateAck, list_tasks, "list_tasks", Json::object())
    ->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ListAllLateAck, list_waiting, "list_waiting", Json::object())
    ->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ListAllLateAck, list_inbox, "list_inbox", Json::object())
    ->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ListAllLateAck, list_calendar_events, "list_calendar_events",
                  Json{{"start", 0}, {"end", year_start * 2}})
    ->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

// The SELECT of list_tasks printed as JSON by the sqlite3 shell into a pipe this
// process drains; the time from spawning to its exit.
double sqlite3_json_ms(const std::string& db, std::size_t& bytes) {
    std::string program = "/usr/bin/sqlite3";
    std::string flag = "-json";
    std::string path = db;
    std::string sql = tasks_select;
    const auto start = qalo::bench::Clock::now();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {program.data(), flag.data(), path.data(), sql.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("spawn failed");
    }
    static char chunk[1 << 16];
    bytes = 0;
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) bytes += static_cast<std::size_t>(n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return qalo::bench::ms_since(start);
}

// list_tasks over 50,000 rows against the sqlite3 shell printing the same SELECT as
// JSON, taken in turns so that both see the same machine load; `ratio` is the median
// of the pairs' ratios (list_tasks / sqlite3).
void BM_ListTasksAgainstSqlite3Json(benchmark::State& state) {
    if (::access("/usr/bin/sqlite3", X_OK) != 0) {
        state.SkipWithError("the sqlite3 shell is not installed");
        return;
    }
    Served& served = seeded_server();
    LateAckWindow window(served.server->new_launch_url());
    const std::string db = qalo::database_path().string();
    std::vector<double> ours, theirs, ratios;
    std::size_t reply_bytes = 0, shell_bytes = 0;
    window.call("list_tasks", Json::object());  // warm the page cache and the statement
    sqlite3_json_ms(db, shell_bytes);
    for (auto _ : state) {
        const auto start = qalo::bench::Clock::now();
        reply_bytes = window.call("list_tasks", Json::object());
        ours.push_back(qalo::bench::ms_since(start));
        theirs.push_back(sqlite3_json_ms(db, shell_bytes));
        ratios.push_back(ours.back() / theirs.back());
    }
    using qalo::bench::median;
    state.counters["list_tasks_ms"] = median(ours);
    state.counters["sqlite3_ms"] = median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["reply_mib"] = static_cast<double>(reply_bytes) / 1048576.0;
    state.counters["sqlite3_mib"] = static_cast<double>(shell_bytes) / 1048576.0;
}
BENCHMARK(BM_ListTasksAgainstSqlite3Json)->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(3);

// What the list_tasks command does without the wire: the SELECT and the JSON text.
void BM_ListTasksTextOnly(benchmark::State& state) {
    Served& served = seeded_server();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = served.fixture.db([](qalo::Connection& c) {
            return qalo::query_tasks_json(c, std::nullopt, std::nullopt).text.size();
        });
    }
    state.counters["reply_mib"] = static_cast<double>(bytes) / 1048576.0;
}
BENCHMARK(BM_ListTasksTextOnly)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
// The SELECT alone, stepping through its rows.
void BM_ListTasksSelectOnly(benchmark::State& state) {
    Served& served = seeded_server();
    for (auto _ : state) {
        served.fixture.db([](qalo::Connection& c) {
            qalo::Statement s = c.query(tasks_select);
            std::size_t n = 0;
            while (s.step()) n += s.get_text_view(2).size();
            return n;
        });
    }
}
BENCHMARK(BM_ListTasksSelectOnly)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

// ---- the program's memory ----

std::int64_t rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return -1;
}

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// RSS of the idle program, right after one 50,000-row list, and 3 s later; then the
// same after the four lists in turn.
void BM_ProgramRssAfterLists(benchmark::State& state) {
    for (auto _ : state) {
        qalo::bench::Program program;
        program.start();
        LateAckWindow window(program.url());
        window.call("app_settings_get", {{"key", "locale"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["idle_mib"] = mib(rss_kib(program.pid()));
        window.call("list_tasks", Json::object());
        state.counters["tasks_mib"] = mib(rss_kib(program.pid()));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        state.counters["tasks_3s_mib"] = mib(rss_kib(program.pid()));
        window.call("list_waiting", Json::object());
        window.call("list_inbox", Json::object());
        window.call("list_calendar_events", {{"start", 0}, {"end", year_start * 2}});
        window.call("list_tasks", Json::object());
        state.counters["four_mib"] = mib(rss_kib(program.pid()));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        state.counters["four_3s_mib"] = mib(rss_kib(program.pid()));
    }
}
BENCHMARK(BM_ProgramRssAfterLists)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
