// The provider catalogue as the routing view polls it (every 4 s) and as every AI
// task resolves its model before a call.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ai/catalog.hpp"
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
        for (const ProviderTemplate& entry : provider_templates()) out.push_back(provider_template_to_json(entry));
        benchmark::DoNotOptimize(out.dump());
    }
}
BENCHMARK(BM_ListProviderTemplates)->Unit(benchmark::kMicrosecond);

// The three lists the routing view reloads, written as their replies.
void BM_RoutingViewPoll(benchmark::State& state) {
    Catalogue catalogue;
    for (auto _ : state) {
        Json out = Json::array();
        for (const auto& c : load_provider_connections(*catalogue.db)) out.push_back(write_provider_connection(c));
        for (const auto& m : load_provider_models(*catalogue.db, std::nullopt)) {
            Json view = Json::object();
            write_provider_model_fields(view, m);
            out.push_back(std::move(view));
        }
        for (const auto& r : load_ai_task_routes(*catalogue.db)) out.push_back(write_ai_task_route(r));
        benchmark::DoNotOptimize(out.dump());
    }
}
BENCHMARK(BM_RoutingViewPoll)->Unit(benchmark::kMicrosecond);

void BM_ResolveThroughGeneral(benchmark::State& state) {
    Catalogue catalogue;
    for (auto _ : state) benchmark::DoNotOptimize(resolve_ai_task_route(*catalogue.db, "translation"));
}
BENCHMARK(BM_ResolveThroughGeneral)->Unit(benchmark::kMicrosecond);

}  // namespace
