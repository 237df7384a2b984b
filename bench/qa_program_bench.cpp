// A workbench question and the global search on the real program, headless over IPC,
// at 10,000, 100,000 and 1,000,000 activity rows (and a twentieth of that of tasks,
// waiting items, inbox items and appointments), with a fake vendor that answers at once.
// QALO_BENCH_PROGRAM names another build of the program, so that two builds are
// measured by the same code; with QALO_BENCH_OLD_PROGRAM, BM_QaQuestionKinds has that
// build and this one take turns within one run. The seeded data directories are kept
// under QALO_BENCH_CACHE (default /tmp/qalo-qa-bench), one per build and size.
//
//   build/bench/qalo_bench --benchmark_filter='QaProgram|QaReference|QaQuestionKinds'
//
// Counters: request_ms (job start to the vendor's request), event_ms (vendor's request
// to the finished event: the answer's check, storing and the event), peak_mib (the
// program's VmHWM after the questions), search p50/p95 over sixteen queries; references:
// the bare substring-index query and a direct model call with one insert. QA shapes:
// BM_QaQuestionShapes below. Per question
// kind: the median and best request_ms, "old_" before them for the other build.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/model_call.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "search/text_index.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"
#include "support/ipc_client.hpp"
#include "support/running_program.hpp"

namespace {

namespace fs = std::filesystem;
using qalo::Json;
using qalo::bench::Clock;
using qalo::bench::ms_since;

const char* const question = "斑马队列的入组进展如何？";
// Two-letter Latin texts among them: "no" is in no text the search looks in, but in every
// task's priority.
const std::vector<std::string> queries = {"斑马", "评审", "会议纪要", "斑马队列", "zebra", "review", "report-42", "纪",
                                          "xyzzy", "meeting notes", "no", "re", "zz", "qa", "随访", "第3版"};

fs::path program_path() {
    const char* other = std::getenv("QALO_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(QALO_PROGRAM_PATH);
}

// The rows are made by the database itself from a counter: ten million of them bound
// one at a time took the better part of an hour.
#define QALO_COUNTER "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ?1) "

// The activity of the question shapes: each of two phrases in one row in eight, never
// together; an English word beside a Chinese one in another eighth; the rare words of
// the other seed on four old rows; ordinary file changes in the rest.
constexpr std::string_view shapes_activity =
    "CASE WHEN i%(?1/4)=7 THEN '斑马队列 zebra 记录 '||i WHEN i%8=1 THEN '样本登记 第'||i||'号' WHEN i%8=5 THEN "
    "'随访记录 更新 '||i WHEN i%8=3 THEN 'protocol 草稿 v'||(i%50) ELSE '修改了文件 report-'||(i%5000)||' 第'||(i%7)||"
    "'版' END";
constexpr std::string_view kinds_activity =
    "CASE WHEN i%(?1/4)=7 THEN '斑马队列 zebra 记录 '||i ELSE '修改了文件 report-'||(i%5000)||' 第'||(i%7)||'版'||CASE "
    "WHEN i%8=0 THEN ' 随访' ELSE '' END END";

void seed(qalo::Connection& c, int activity, std::string_view texts = kinds_activity) {
    const int others = activity / 20;
    qalo::WriteTransaction t = qalo::begin_immediate(c);
    c.execute(QALO_COUNTER "INSERT INTO works (id, title, status, summary, created_at, updated_at) SELECT i, '项目 '||i||' "
              "发布计划', 'active', 'summary of work '||i||' with budget review', 1, i FROM n",
              200);
    c.execute(QALO_COUNTER "INSERT INTO tasks (work_id, title, status, notes, due_at, created_at, updated_at) SELECT "
              "1+i%200, '任务 '||i||' 评审预算 review', CASE WHEN i%3=0 THEN 'done' ELSE 'next' END, 'notes about the "
              "review of item '||i, 1700000000+i, 1, 1700000000+i FROM n",
              others);
    c.execute(QALO_COUNTER "INSERT INTO waiting_items (work_id, title, waiting_for, started_at, created_at, updated_at) "
              "SELECT 1+i%200, '等待 '||i||' 的回复', '王老师', 1, 1, i FROM n",
              others);
    c.execute(QALO_COUNTER "INSERT INTO inbox_items (content, created_at) SELECT '收件 '||i||' 会议纪要 meeting notes of "
              "the day', i FROM n",
              others);
    c.execute(QALO_COUNTER "INSERT INTO calendar_events (work_id, title, location, start_at, created_at, updated_at) "
              "SELECT 1+i%200, '会议 '||i||' 周会', '会议室', 1700000000+i, 1, 1700000000+i FROM n",
              others);
    // A few rows hold the rare words, old ones: behind any window of the newest.
    c.execute(fmt::format(QALO_COUNTER "INSERT INTO activity_events (timestamp, event_type, work_id, path, display_text) "
                          "SELECT 1600000000+i, CASE WHEN i%2 THEN 'file.modified' ELSE 'task.updated' END, 1+i%200, "
                          "CASE WHEN i%2 THEN '/work/proj'||(i%200)||'/report-'||(i%5000)||'.docx' END, {} FROM n",
                          texts),
              activity);
    const std::int64_t expert = 1;
    c.execute("INSERT INTO kol_experts (id, name, institution, created_at, updated_at) VALUES (1, '王', '协和', 1, 1)");
    c.execute("INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES (?1, 3, "
              "'斑马队列入组偏慢，下周再议', 5, 5)",
              expert);
    c.execute("UPDATE analysis_schedule_state SET enabled=0, daily_enabled=0");
    c.execute("UPDATE report_schedule_state SET weekly_enabled=0, monthly_enabled=0");
    qalo::commit_transaction(t);
}

#undef QALO_COUNTER

// A line of the program's status: VmHWM its peak, VmRSS what it holds now.
std::int64_t status_kib(pid_t pid, std::string_view field = "VmHWM:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// A seeded data directory of this build and size: the program makes its own schema
// at the first start, the rows go in while it is stopped.
class Workbench {
public:
    explicit Workbench(int activity, const fs::path& program = program_path(), std::string_view texts = kinds_activity)
        : program_(program) {
        const char* cache = std::getenv("QALO_BENCH_CACHE");
        const fs::path root = cache != nullptr && *cache != '\0' ? fs::path(cache) : fs::path("/tmp/qalo-qa-bench");
        const std::size_t tag = std::hash<std::string>{}(fs::canonical(program_).string());
        const std::string_view variant = texts == kinds_activity ? "" : "-shapes";
        run_dir_ = root / fmt::format("{:x}-{}{}", tag, activity, variant) / ".test-runtime" / "run";
        const fs::path db = run_dir_ / "appdata" / "QaloDesktop" / "qalo-desktop.db";
        if (fs::exists(run_dir_ / "seeded")) return;
        fs::remove_all(run_dir_);
        fs::create_directories(run_dir_ / "config");
        {
            qalo::testing::RunningProgram first(run_dir_);
            first.program_path = program_;
            first.start();
            if (first.launch_url().empty()) throw std::runtime_error("the program printed no launch URL");
            ::kill(first.pid_, SIGTERM);
            qalo::testing::RunningProgram::wait_exit(first.pid_, std::chrono::seconds(30));
        }
        qalo::Connection c = qalo::Connection::open_raw(db, SQLITE_OPEN_READWRITE);
        c.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000");
        seed(c, activity, texts);
        std::ofstream(run_dir_ / "seeded") << "1";
    }
    const fs::path& run_dir() const { return run_dir_; }
    const fs::path& program() const { return program_; }
    fs::path database() const { return run_dir_ / "appdata" / "QaloDesktop" / "qalo-desktop.db"; }

private:
    fs::path program_;
    fs::path run_dir_;
};

Json ok(qalo::testing::IpcClient& ipc, const std::string& cmd, const Json& args) {
    Json reply = ipc.call(cmd, args, std::chrono::seconds(120));
    if (!reply.contains("ok")) throw std::runtime_error(cmd + ": " + reply.dump());
    return reply["ok"];
}

// The program of a workbench, started with a model route to the fake vendor.
struct AskingProgram {
    AskingProgram(const Workbench& bench, qalo::test::FakeVendor& vendor) : program(bench.run_dir()) {
        program.program_path = bench.program();
        program.start();
        const std::string url = program.launch_url();
        if (url.empty()) throw std::runtime_error("the program printed no launch URL");
        ipc = qalo::testing::IpcClient::connected(url);
        const Json saved = ok(*ipc, "save_provider_connection",
                              {{"displayName", "Local"}, {"baseUrl", vendor.base_url() + "/v1"}, {"authMode", "bearer"},
                               {"enabled", true}, {"apiKey", "sk-local"}});
        const Json model = ok(*ipc, "save_provider_model",
                              {{"providerId", saved["id"]}, {"modelId", "fake-chat"}, {"displayName", "Fake"},
                               {"protocol", "chat_completions"}, {"endpointPath", "/chat/completions"},
                               {"enabled", true}, {"available", true}});
        ok(*ipc, "save_ai_task_route", {{"taskKind", "workbench_qa"}, {"providerModelId", model["id"]}});
    }
    ~AskingProgram() {
        ipc->close();
        ::kill(program.pid_, SIGTERM);
        qalo::testing::RunningProgram::wait_exit(program.pid_, std::chrono::seconds(30));
    }

    Json new_session() {
        return ok(*ipc, "create_qa_session", {{"title", ""}, {"scope", Json::array()}, {"expertId", nullptr}})["id"];
    }

    // From the job's start to the vendor's request (and to the finished event when asked
    // for), in a session of its own unless one is given.
    double ask(qalo::test::FakeVendor& vendor, const std::string& text, Json session = nullptr,
               double* finished = nullptr) {
        if (session.is_null()) session = new_session();
        const Json turn = ok(*ipc, "queue_qa_question", {{"sessionId", session}, {"question", text},
                                                         {"scope", Json::array()}, {"expertId", nullptr}})["id"];
        const std::size_t before = vendor.requests().size();
        const auto start = Clock::now();
        const Json job = ok(*ipc, "start_ai_job", {{"request", {{"command", "ask_workbench"},
                                                                {"args", {{"turnId", turn}, {"locale", "zh-CN"}}}}}});
        while (vendor.requests().size() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double asked = ms_since(start);
        for (;;) {
            const auto event = ipc->next_event(std::chrono::seconds(120));
            if (!event) throw std::runtime_error("no finished event");
            if ((*event)["event"] == "ai-job-finished" && (*event)["payload"] == job["id"]) break;
        }
        if (finished != nullptr) *finished = ms_since(start);
        return asked;
    }

    qalo::testing::RunningProgram program;
    std::unique_ptr<qalo::testing::IpcClient> ipc;
};

void BM_QaProgram(benchmark::State& state) {
    const int activity = static_cast<int>(state.range(0));
    Workbench bench(activity);
    qalo::test::FakeVendor vendor;
    const std::string answer =
        Json{{"claims", Json::array()}, {"gaps", Json::array({"入组数字未记录"})}}.dump();
    vendor.script({{200, qalo::testing::chat_completion_body(answer)}});
    std::vector<double> request_ms, event_ms, search_ms;
    std::vector<std::vector<double>> per_query(queries.size());
    double peak_mib = 0;
    for (auto _ : state) {
        AskingProgram asking(bench, vendor);
        auto& ipc = asking.ipc;
        const Json session = asking.new_session();
        for (int q = 0; q < 6; ++q) {
            double finished = 0;
            const double asked = asking.ask(vendor, question, session, &finished);
            if (q == 0) continue;  // the first opens the connections and warms the caches
            request_ms.push_back(asked);
            event_ms.push_back(finished - asked);
        }
        peak_mib = std::max(peak_mib, static_cast<double>(status_kib(asking.program.pid_)) / 1024.0);
        for (int round = 0; round < 5; ++round) {
            for (std::size_t q = 0; q < queries.size(); ++q) {
                const auto start = Clock::now();
                ok(*ipc, "search", {{"query", queries[q]}});
                if (round == 0) continue;
                search_ms.push_back(ms_since(start));
                per_query[q].push_back(search_ms.back());
            }
        }
    }
    state.counters["request_ms"] = qalo::bench::median(request_ms);
    state.counters["request_best"] = *std::min_element(request_ms.begin(), request_ms.end());
    state.counters["event_ms"] = qalo::bench::median(event_ms);
    state.counters["peak_mib"] = peak_mib;
    state.counters["search_p50"] = percentile(search_ms, 0.5);
    state.counters["search_p95"] = percentile(search_ms, 0.95);
    for (std::size_t q = 0; q < queries.size(); ++q) state.counters[fmt::format("q{}", q)] = qalo::bench::median(per_query[q]);
}
BENCHMARK(BM_QaProgram)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kSecond)->Iterations(1);

// The four kinds of question over the whole workbench: a rare Chinese word (a few old
// rows), a common Chinese phrase (one activity row in eight holds 随访), a mixed question
// with English words (one of them in every activity row) and a two-character word. Each
// build asks each three times a round, the builds taking turns; peak_mib is the
// program's VmHWM after its questions, kept_mib what it holds 5 s after them beyond
// what it held before them.
void BM_QaQuestionKinds(benchmark::State& state) {
    const int activity = static_cast<int>(state.range(0));
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"rare", "斑马队列的入组进展如何？"},
        {"common", "患者随访的记录在哪里？"},
        {"mixed", "zebra 队列的 report 进展"},
        {"two_char", "随访"}};
    std::vector<std::pair<std::string, Workbench>> builds;
    builds.emplace_back("", Workbench(activity));
    const char* old = std::getenv("QALO_BENCH_OLD_PROGRAM");
    if (old != nullptr && *old != '\0') builds.emplace_back("old_", Workbench(activity, fs::path(old)));
    qalo::test::FakeVendor vendor;
    const std::string answer = Json{{"claims", Json::array()}, {"gaps", Json::array({"入组数字未记录"})}}.dump();
    vendor.script({{200, qalo::testing::chat_completion_body(answer)}});
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, double> peak, kept;
    for (auto _ : state) {
        for (int round = 0; round < 4; ++round) {
            for (auto& [prefix, bench] : builds) {
                AskingProgram asking(bench, vendor);
                const pid_t pid = asking.program.pid_;
                const std::int64_t before = status_kib(pid, "VmRSS:");
                asking.ask(vendor, kinds.front().second);  // opens the connections and warms the caches
                for (const auto& [kind, text] : kinds) {
                    for (int i = 0; i < 3; ++i) times[prefix + kind].push_back(asking.ask(vendor, text));
                }
                peak[prefix] = std::max(peak[prefix], static_cast<double>(status_kib(pid)) / 1024.0);
                std::this_thread::sleep_for(std::chrono::seconds(5));
                kept[prefix] = std::max(kept[prefix], static_cast<double>(status_kib(pid, "VmRSS:") - before) / 1024.0);
            }
        }
    }
    for (const auto& [name, values] : times) {
        state.counters[name + "_ms"] = qalo::bench::median(values);
        state.counters[name + "_best"] = *std::min_element(values.begin(), values.end());
    }
    for (const auto& [prefix, mib] : peak) state.counters[prefix + "peak_mib"] = mib;
    for (const auto& [prefix, mib] : kept) state.counters[prefix + "kept_mib"] = mib;
}
BENCHMARK(BM_QaQuestionKinds)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kSecond)->Iterations(1);

// The question shapes over the whole workbench at each size: one to four words, rare or
// common, Chinese, English or mixed, held by the same rows or never together, asked
// first or after a question with other words (in one session, so the retrieval text
// holds both). The builds take turns, this one asking every shape three times a round
// and the other once; worst_ms is the median of the slowest shape, worst_best its best,
// peak_mib the program's VmHWM after the shapes. The other build (QALO_BENCH_OLD_PROGRAM)
// runs only up to QALO_BENCH_OLD_ROWS activity rows (default 100,000): beyond, it took
// minutes a question. Each shape's median goes to stderr.
void BM_QaQuestionShapes(benchmark::State& state) {
    const int activity = static_cast<int>(state.range(0));
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"", "斑马"},
        {"", "样本"},
        {"", "zebra"},
        {"", "protocol"},
        {"", "样本登记"},
        {"", "protocol 草稿"},
        {"", "样本登记和随访记录的进展如何？"},
        {"", "样本 protocol"},
        {"", "zebra 随访记录"},
        {"", "样本登记 随访记录 protocol 草稿"},
        {"protocol 草稿在哪里？", "样本"},
        {"样本登记和随访记录的进展如何？", "protocol"}};
    std::vector<std::pair<std::string, Workbench>> builds;
    builds.emplace_back("", Workbench(activity, program_path(), shapes_activity));
    const char* old = std::getenv("QALO_BENCH_OLD_PROGRAM");
    const char* old_rows = std::getenv("QALO_BENCH_OLD_ROWS");
    const int old_limit = old_rows != nullptr && *old_rows != '\0' ? std::atoi(old_rows) : 100'000;
    if (old != nullptr && *old != '\0' && activity <= old_limit) {
        builds.emplace_back("old_", Workbench(activity, fs::path(old), shapes_activity));
    }
    qalo::test::FakeVendor vendor;
    const std::string answer = Json{{"claims", Json::array()}, {"gaps", Json::array({"入组数字未记录"})}}.dump();
    vendor.script({{200, qalo::testing::chat_completion_body(answer)}});
    std::map<std::string, std::map<std::size_t, std::vector<double>>> times;
    std::map<std::string, double> peak;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            for (auto& [prefix, bench] : builds) {
                AskingProgram asking(bench, vendor);
                asking.ask(vendor, shapes.front().second);  // opens the connections and warms the caches
                for (std::size_t s = 0; s < shapes.size(); ++s) {
                    for (int i = 0; i < (prefix.empty() ? 3 : 1); ++i) {
                        const Json session = asking.new_session();
                        if (!shapes[s].first.empty()) asking.ask(vendor, shapes[s].first, session);
                        times[prefix][s].push_back(asking.ask(vendor, shapes[s].second, session));
                    }
                }
                peak[prefix] = std::max(peak[prefix], static_cast<double>(status_kib(asking.program.pid_)) / 1024.0);
            }
        }
    }
    for (const auto& [prefix, by_shape] : times) {
        std::size_t worst = 0;
        for (const auto& [s, values] : by_shape) {
            const double median = qalo::bench::median(values);
            fmt::print(stderr, "{}{} {}{}: median {:.1f} ms, best {:.1f} ms\n", prefix, activity, shapes[s].first,
                       shapes[s].first.empty() ? shapes[s].second : " → " + shapes[s].second, median,
                       *std::min_element(values.begin(), values.end()));
            if (median > qalo::bench::median(by_shape.at(worst))) worst = s;
        }
        const std::vector<double>& values = by_shape.at(worst);
        state.counters[prefix + "worst_ms"] = qalo::bench::median(values);
        state.counters[prefix + "worst_best"] = *std::min_element(values.begin(), values.end());
        state.counters[prefix + "worst_shape"] = static_cast<double>(worst);
        state.counters[prefix + "peak_mib"] = peak[prefix];
    }
}
BENCHMARK(BM_QaQuestionShapes)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The floors, on this build's seeded directory: the sixteen queries as bare substring-index
// queries of the activity table, and one model request made directly plus one insert.
void BM_QaReference(benchmark::State& state) {
    if (program_path() != fs::path(QALO_PROGRAM_PATH)) {
        state.SkipWithError("the references run on this build's directories only");
        return;
    }
    const int activity = static_cast<int>(state.range(0));
    Workbench bench(activity);
    qalo::Connection c = qalo::open_database(bench.database());
    const std::int64_t last = c.query_int("SELECT MAX(id) FROM activity_events").value_or(0);
    ::setenv("QALO_ISOLATED_TEST", "1", 1);
    qalo::test::FakeVendor vendor;
    vendor.script({{200, qalo::testing::chat_completion_body("{}")}});
    qalo::ProviderConnection connection;
    connection.display_name = "Fake";
    connection.base_url = vendor.base_url() + "/v1";
    connection.auth_mode = "bearer";
    qalo::ProviderModel model;
    model.model_id = "m";
    model.protocol = "chat_completions";
    model.endpoint_path = "/chat/completions";
    model.capabilities_json = R"({"max_output_tokens":16384})";
    std::vector<double> index_ms, direct_ms;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            for (const std::string& query : queries) {
                const auto start = Clock::now();
                const auto match = qalo::substring_index_match(c, "activity_text_search", query);
                std::int64_t found = 0;
                if (match && !match->empty()) {
                    qalo::Statement hits = c.query(
                        "SELECT rowid FROM activity_text_search WHERE activity_text_search MATCH ?1 LIMIT 64", *match);
                    while (hits.step()) ++found;
                }
                benchmark::DoNotOptimize(found);
                if (round > 0) index_ms.push_back(ms_since(start));
            }
        }
        for (int i = 0; i < 20; ++i) {
            qalo::ModelRequest request;
            request.model = "m";
            request.messages = {{"user", question}};
            request.context = qalo::new_model_request_context();
            const auto start = Clock::now();
            benchmark::DoNotOptimize(qalo::call_model_with_output_recovery(connection, model, "k", request));
            c.execute("INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (1, 'note', 'ref')");
            direct_ms.push_back(ms_since(start));
        }
    }
    c.execute("DELETE FROM activity_events WHERE id > ?1", last);
    state.counters["index_p50"] = percentile(index_ms, 0.5);
    state.counters["index_p95"] = percentile(index_ms, 0.95);
    state.counters["direct_ms"] = qalo::bench::median(direct_ms);
}
BENCHMARK(BM_QaReference)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
