// What a user waits for at start and on every click, old build beside new: start to the
// first answered call on an existing large database and on a first start, the round
// trip of a trivial call, and that call while 16 windows poll and backups and sync runs
// loop. The builds take turns (QALO_OLD_PROGRAM names the old one; without it only the
// new one runs); best and median of the turns. References in the same run: the sqlite3
// shell opening the same file for one query, a WebSocket echo on loopback (the same
// library and window code as the calls; the ratios are to it) and a raw TCP echo.
// Figures: `QALO_OLD_PROGRAM=<old qalo-desktop> build/bench/qalo_bench --benchmark_filter=Program`.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "program_runs.hpp"

extern char** environ;

namespace {

using namespace qalo::bench;
using Json = nlohmann::json;

struct Build {
    std::string name;
    fs::path program;
};

std::vector<Build> builds() {
    std::vector<Build> out{{"new", QALO_PROGRAM_PATH}};
    const char* old = std::getenv("QALO_OLD_PROGRAM");
    if (old != nullptr && ::access(old, X_OK) == 0) out.push_back({"old", old});
    return out;
}

double best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
    state.counters[name + "_best"] = best(values);
    state.counters[name + "_median"] = median(values);
}

// Start to the answer of app_settings_get.
double first_answer_ms(Program& program) {
    const auto start = Clock::now();
    program.start();
    LateAckWindow window(program.url(), false);
    window.call("app_settings_get", {{"key", "locale"}});
    const double ms = ms_since(start);
    program.stop();
    return ms;
}

// The sqlite3 shell started on the file for one query, to its exit.
double sqlite3_query_ms(const fs::path& db) {
    std::string program = "/usr/bin/sqlite3";
    std::string path = db.string();
    std::string sql = "SELECT value FROM app_settings WHERE key = 'locale'";
    char* argv[] = {program.data(), path.data(), sql.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms_since(start);
}

constexpr int turns = 7;

// An existing database of 4 × 50,000 rows, started headless.
void BM_ProgramStartExisting(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::unique_ptr<Program>> programs;
        std::vector<std::vector<double>> times(builds().size());
        std::vector<double> reference;
        for (const Build& build : builds()) {
            programs.push_back(std::make_unique<Program>(build.program, true));
            first_answer_ms(*programs.back());  // the file in the page cache, the WAL settled
        }
        for (int turn = 0; turn < turns; ++turn) {
            for (std::size_t i = 0; i < programs.size(); ++i) {
                const std::size_t b = (turn % 2 == 0) ? i : programs.size() - 1 - i;
                times[b].push_back(first_answer_ms(*programs[b]));
            }
            reference.push_back(sqlite3_query_ms(programs[0]->data_dir() / "qalo-desktop.db"));
        }
        for (std::size_t b = 0; b < programs.size(); ++b) report(state, builds()[b].name + "_ms", times[b]);
        report(state, "sqlite3_ms", reference);
    }
}
BENCHMARK(BM_ProgramStartExisting)->Unit(benchmark::kSecond)->Iterations(1);

// A first start: the data folder is empty and the database is created.
void BM_ProgramFirstStart(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::unique_ptr<Program>> programs;
        std::vector<std::vector<double>> times(builds().size());
        for (const Build& build : builds()) programs.push_back(std::make_unique<Program>(build.program, false));
        for (int turn = 0; turn < turns; ++turn) {
            for (std::size_t i = 0; i < programs.size(); ++i) {
                const std::size_t b = (turn % 2 == 0) ? i : programs.size() - 1 - i;
                fs::remove_all(programs[b]->data_dir());
                times[b].push_back(first_answer_ms(*programs[b]));
            }
        }
        for (std::size_t b = 0; b < programs.size(); ++b) report(state, builds()[b].name + "_ms", times[b]);
    }
}
BENCHMARK(BM_ProgramFirstStart)->Unit(benchmark::kSecond)->Iterations(1);

// A TCP echo on loopback, both ends without Nagle, one thread answering.
class Echo {
public:
    Echo() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("echo listen failed");
        }
        server_ = std::thread([this] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            no_delay(peer);
            char chunk[4096];
            for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;) {
                if (::write(peer, chunk, static_cast<std::size_t>(n)) != n) break;
            }
            ::close(peer);
        });
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("echo connect failed");
        }
        no_delay(client_);
    }
    ~Echo() {
        ::shutdown(client_, SHUT_RDWR);
        ::close(client_);
        server_.join();
        ::close(listener_);
    }
    double round_trip_ms(const std::string& message) {
        const auto start = Clock::now();
        if (::write(client_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
            throw std::runtime_error("echo write failed");
        }
        std::size_t got = 0;
        char chunk[4096];
        while (got < message.size()) {
            const ssize_t n = ::read(client_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("echo read failed");
            got += static_cast<std::size_t>(n);
        }
        return ms_since(start);
    }

private:
    static void no_delay(int fd) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    int listener_ = -1;
    int client_ = -1;
    std::thread server_;
};

// The fair reference for a call: a WebSocket echo on loopback built with the same
// library, one thread accepting and echoing each text frame, reached by the same window
// code as the program's calls.
class WebSocketEcho {
public:
    WebSocketEcho() {
        acceptor_.open(tcp::v4());
        acceptor_.bind({net::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen(1);
        port_ = acceptor_.local_endpoint().port();
        server_ = std::thread([this] {
            try {
                tcp::socket socket(ioc_);
                acceptor_.accept(socket);
                socket.set_option(tcp::no_delay(true));
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept();
                ws.read_message_max(0);
                ws.auto_fragment(false);
                beast::flat_buffer buffer;
                for (;;) {
                    ws.read(buffer);
                    ws.text(ws.got_text());
                    ws.write(buffer.data());
                    buffer.consume(buffer.size());
                }
            } catch (const std::exception&) {
                // the window closed
            }
        });
    }
    ~WebSocketEcho() {
        window_.reset();
        server_.join();
    }
    LateAckWindow& window() {
        if (!window_) window_ = std::make_unique<LateAckWindow>(port_, "", false);
        return *window_;
    }

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;
    std::thread server_;
    std::unique_ptr<LateAckWindow> window_;
};

constexpr int calls_per_turn = 3000;

// One turn's round trips of app_settings_get, after 200 that warm both ends.
std::vector<double> trivial_call_times(LateAckWindow& window) {
    for (int k = 0; k < 200; ++k) window.call("app_settings_get", {{"key", "locale"}});
    std::vector<double> ms;
    for (int k = 0; k < calls_per_turn; ++k) {
        const auto start = Clock::now();
        window.call("app_settings_get", {{"key", "locale"}});
        ms.push_back(ms_since(start));
    }
    return ms;
}

// app_settings_get round trips: the median and the 99th percentile of each turn.
void BM_ProgramTrivialCallTail(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::unique_ptr<Program>> programs;
        const auto all = builds();
        std::vector<std::vector<double>> p50(all.size()), p99(all.size());
        std::vector<double> echo50, echo99, ws50, ws99;
        std::vector<std::vector<double>> ratio50(all.size()), ratio99(all.size());
        for (const Build& build : all) {
            programs.push_back(std::make_unique<Program>(build.program, false));
            programs.back()->start();
        }
        const std::string message = Json{{"id", 100000}, {"cmd", "app_settings_get"}, {"args", {{"key", "locale"}}}}.dump();
        std::vector<std::unique_ptr<LateAckWindow>> windows;
        for (const auto& program : programs) windows.push_back(std::make_unique<LateAckWindow>(program->url(), false));
        for (int turn = 0; turn < 5; ++turn) {
            for (std::size_t i = 0; i < programs.size(); ++i) {
                const std::size_t b = (turn % 2 == 0) ? i : programs.size() - 1 - i;
                const std::vector<double> ms = trivial_call_times(*windows[b]);
                p50[b].push_back(percentile(ms, 0.5));
                p99[b].push_back(percentile(ms, 0.99));
            }
            {
                WebSocketEcho ws;
                const std::vector<double> ms = trivial_call_times(ws.window());
                ws50.push_back(percentile(ms, 0.5));
                ws99.push_back(percentile(ms, 0.99));
            }
            for (std::size_t b = 0; b < all.size(); ++b) {
                ratio50[b].push_back(p50[b].back() / ws50.back());
                ratio99[b].push_back(p99[b].back() / ws99.back());
            }
            Echo echo;
            std::vector<double> ms;
            for (int k = 0; k < calls_per_turn; ++k) ms.push_back(echo.round_trip_ms(message));
            echo50.push_back(percentile(ms, 0.5));
            echo99.push_back(percentile(ms, 0.99));
        }
        for (std::size_t b = 0; b < all.size(); ++b) {
            report(state, all[b].name + "_p50_ms", p50[b]);
            report(state, all[b].name + "_p99_ms", p99[b]);
            report(state, all[b].name + "_p50_per_ws_echo", ratio50[b]);
            report(state, all[b].name + "_p99_per_ws_echo", ratio99[b]);
        }
        report(state, "ws_echo_p50_ms", ws50);
        report(state, "ws_echo_p99_ms", ws99);
        report(state, "tcp_echo_p50_ms", echo50);
        report(state, "tcp_echo_p99_ms", echo99);
    }
}
BENCHMARK(BM_ProgramTrivialCallTail)->Unit(benchmark::kSecond)->Iterations(1);

// 16 windows calling app_settings_get and list_works in turn for 15 s while one window
// runs backups and another sync runs back to back (a third adds inbox items for the sync
// to carry); the p50 and p99 of app_settings_get over all windows.
void BM_ProgramTrivialCallUnderLoad(benchmark::State& state) {
    for (auto _ : state) {
        for (const Build& build : builds()) {
            Program program(build.program, false);  // a folder sync takes at most 128 MiB of rows
            program.start();
            const std::uint16_t port = LateAckWindow::port_of(program.url());
            const std::string session = LateAckWindow::session_of(program.url());
            {
                LateAckWindow setup(port, session, false);
                fs::create_directories(program.run_dir() / "backups");
                fs::create_directories(program.run_dir() / "sync");
                setup.call("save_backup_settings", {{"directory", (program.run_dir() / "backups").string()},
                                                    {"enabled", false},
                                                    {"intervalMinutes", 60},
                                                    {"keepCount", 2}});
                setup.call("connect_sync_folder",
                           {{"directory", (program.run_dir() / "sync").string()}, {"mode", "initialize_from_local"}});
            }
            std::atomic<bool> stop{false};
            std::mutex mutex;
            std::vector<double> trivial;
            std::vector<std::thread> threads;
            const auto loop = [&](std::string cmd, Json args) {
                threads.emplace_back([&, cmd, args] {
                    LateAckWindow window(port, session, false);
                    while (!stop) {
                        try {
                            window.call(cmd, args);
                        } catch (const std::exception&) {
                            // a backup or sync run refused while another is busy
                        }
                    }
                });
            };
            loop("create_backup", Json::object());
            loop("run_sync_now", Json::object());
            loop("create_inbox_item", {{"content", "负载下的收件"}});
            for (int w = 0; w < 16; ++w) {
                threads.emplace_back([&] {
                    LateAckWindow window(port, session, false);
                    std::vector<double> mine;
                    while (!stop) {
                        const auto start = Clock::now();
                        window.call("app_settings_get", {{"key", "locale"}});
                        mine.push_back(ms_since(start));
                        window.call("list_works", Json::object());
                    }
                    std::lock_guard lock(mutex);
                    trivial.insert(trivial.end(), mine.begin(), mine.end());
                });
            }
            std::this_thread::sleep_for(std::chrono::seconds(15));
            stop = true;
            for (auto& t : threads) t.join();
            state.counters[build.name + "_p50_ms"] = percentile(trivial, 0.5);
            state.counters[build.name + "_p99_ms"] = percentile(trivial, 0.99);
            state.counters[build.name + "_calls"] = static_cast<double>(trivial.size());
        }
    }
}
BENCHMARK(BM_ProgramTrivialCallUnderLoad)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
