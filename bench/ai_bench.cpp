// The provider catalogue as the routing view polls it (every 4 s) and as every AI
// task resolves its model before a call.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ai/catalog.hpp"
#include "ai/model_refresh.hpp"
#include "ai/provider_connections.hpp"
#include "ai/provider_models.hpp"
#include "ai/provider.hpp"
#include "ai/provider_store.hpp"
#include "ai/routes.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"

namespace {

using namespace qalo;

// 10 connections of 100 models each; every kind but `general` follows the default.
struct Catalogue {
    Catalogue() {
        dir = qalo::bench::fresh_dir();
        db.emplace(open_database(dir / "qalo-desktop.db"));
        WriteTransaction tx = begin_immediate(*db);
        std::int64_t last_model = 0;
        for (int p = 0; p < 10; ++p) {
            const auto conn = insert_provider_connection(
                *db, {"Provider " + std::to_string(p), "custom", "https://x.example/v1", "", "custom", "bearer",
                      std::nullopt, true});
            for (int m = 0; m < 100; ++m) {
                last_model = upsert_provider_model(*db, {conn.id, "model-" + std::to_string(m), "Model", "chat_completions",
                                                         "/chat/completions", R"({"context_window":128000})", "manual",
                                                         true, true})
                                 .id;
            }
        }
        upsert_ai_task_route(*db, "general", last_model);
        tx.commit();
    }
    ~Catalogue() {
        db.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::optional<Connection> db;
};

void BM_ListProviderTemplates(benchmark::State& state) {
    for (auto _ : state) {
        Json out = Json::array();
        for (const ProviderTemplate& entry : provider_templates()) out.push_back(to_json(entry));
        benchmark::DoNotOptimize(out.dump());
    }
}
BENCHMARK(BM_ListProviderTemplates)->Unit(benchmark::kMicrosecond);

// The three lists the routing view reloads, written as their replies.
void BM_RoutingViewPoll(benchmark::State& state) {
    Catalogue catalogue;
    for (auto _ : state) {
        Json out = Json::array();
        for (const auto& c : query_provider_connections(*catalogue.db)) out.push_back(write_provider_connection(c));
        for (const auto& m : query_provider_models(*catalogue.db, std::nullopt)) {
            Json view = Json::object();
            write_provider_model_fields(view, m);
            out.push_back(std::move(view));
        }
        for (const auto& r : query_ai_task_routes(*catalogue.db)) out.push_back(write_ai_task_route(r));
        benchmark::DoNotOptimize(out.dump());
    }
}
BENCHMARK(BM_RoutingViewPoll)->Unit(benchmark::kMicrosecond);

void BM_ResolveThroughGeneral(benchmark::State& state) {
    Catalogue catalogue;
    for (auto _ : state) benchmark::DoNotOptimize(resolve_ai_task_route(*catalogue.db, "translation"));
}
BENCHMARK(BM_ResolveThroughGeneral)->Unit(benchmark::kMicrosecond);

// A fresh database in a temporary directory, removed at the end.
struct Scratch {
    Scratch() : dir(qalo::bench::fresh_dir()), db(open_database(dir / "qalo-desktop.db")) {}
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    Connection db;
};

// The connection list as the routing view polls it: 10 template connections of 82
// models each. "writes" must stay 0 when nothing changed.
void BM_ListProviderConnections(benchmark::State& state) {
    Scratch s;
    const ProviderTemplate& zen = *template_by_kind("opencode_zen");
    for (int i = 0; i < 10; ++i) insert_template_connection(s.db, zen, "Zen " + std::to_string(i), true);
    std::int64_t writes = 0;
    for (auto _ : state) {
        writes += reconcile_template_models(s.db);
        Json out = Json::array();
        for (const auto& c : query_provider_connections(s.db)) out.push_back(write_provider_connection(c));
        benchmark::DoNotOptimize(out.dump());
    }
    state.counters["writes"] = static_cast<double>(writes);
}
BENCHMARK(BM_ListProviderConnections)->Unit(benchmark::kMillisecond);

// Every model of 25 gateway connections (2,050 models), each with its recommendation.
void BM_ListProviderModels(benchmark::State& state) {
    Scratch s;
    const ProviderTemplate& zen = *template_by_kind("opencode_zen");
    for (int i = 0; i < 25; ++i) insert_template_connection(s.db, zen, "Zen " + std::to_string(i), true);
    for (auto _ : state) {
        Json out = Json::array();
        for (const auto& view : query_provider_model_views(s.db, std::nullopt)) out.push_back(to_json(view));
        benchmark::DoNotOptimize(out.dump());
    }
    state.counters["models"] = 25.0 * static_cast<double>(zen.models.size());
}
BENCHMARK(BM_ListProviderModels)->Unit(benchmark::kMillisecond);

// A 10,000-entry directory against 10,000 stored rows; the time is the hold of the
// shared connection. Arg 0: the same directory again (nothing to write); arg 1: every
// entry changed protocol since the last refresh.
void BM_ApplyDirectory(benchmark::State& state) {
    Scratch s;
    const ProviderConnection conn = insert_provider_connection(
        s.db, {"Remote", "custom", "https://x.example/v1", "", "custom", "bearer", "https://x.example/v1/models", true});
    std::vector<RemoteModelEntry> chat, responses;
    for (int i = 0; i < 10'000; ++i) {
        chat.push_back({"model-" + std::to_string(i), "openai", std::nullopt, "llm"});
        responses.push_back({"model-" + std::to_string(i), "responses", std::nullopt, "llm"});
    }
    apply_remote_model_list(s.db, conn, chat);
    bool flip = false;
    std::int64_t written = 0;
    for (auto _ : state) {
        flip = !flip;
        const auto& entries = state.range(0) == 1 && flip ? responses : chat;
        written += apply_remote_model_list(s.db, conn, entries).written;
    }
    state.counters["rows_written_per_apply"] =
        benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ApplyDirectory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
