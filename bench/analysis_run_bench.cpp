// A whole global analysis run on the snapshot benchmark's workbench, the model on the
// fake vendor answering 12 proposals: wall time per phase (admission with the run's
// creation, folder scan, snapshot, model call, persisting) and the longest hold of
// the shared connection. The run's own order, step by step, so each phase is timed.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "ai/model_call.hpp"
#include "ai/provider_connections.hpp"
#include "ai/provider_models.hpp"
#include "ai/provider_store.hpp"
#include "ai/routes.hpp"
#include "analysis/analysis_input.hpp"
#include "analysis/directory_scan.hpp"
#include "analysis/persist_result.hpp"
#include "analysis/prompts.hpp"
#include "analysis/proposal_validation.hpp"
#include "analysis/reuse.hpp"
#include "analysis/run.hpp"
#include "analysis/runs.hpp"
#include "bench_support.hpp"
#include "cognition/digest.hpp"
#include "db/read_mapping.hpp"
#include "db/shared_connection.hpp"
#include "platform/credentials_memory.hpp"
#include "secretary/efficiency.hpp"
#include "secretary/rounds.hpp"
#include "storage/paths.hpp"
#include "support/fake_vendor.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

namespace qalo::bench {
// The snapshot benchmark's workbench (analysis_bench.cpp).
void open_analysis_workbench();
}  // namespace qalo::bench

namespace {

using qalo::bench::Clock;
using qalo::bench::ms_since;

// Builds the vendor's reply as JSON inside JSON: the answer is dumped to a string and becomes the
// message content. The titles differ by work number, and the count of 12 is checked again after
// persisting.
std::string answer_text() {
    nlohmann::json proposals = nlohmann::json::array();
    for (int i = 1; i <= 12; ++i) {
        // i = 9 gives work 9, i = 10 gives 11 and i = 12 gives 13, so archived work 10 is passed
        // over.
        const int work = i < 10 ? i : i + 1;  // every tenth work is archived
        const std::string title = "跟进项目 " + std::to_string(work) + " 的样本";
        proposals.push_back({{"kind", "task"},          {"operation", "create"}, {"target_id", nullptr},
                             {"work_id", work},         {"workspace_id", nullptr}, {"title", title},
                             {"payload", {{"title", title}, {"priority", "normal"}}},
                             {"reason", "样本整理待推进"}, {"source_refs", nlohmann::json::array()},
                             {"confidence", 0.7}});
    }
    const nlohmann::json answer{{"summary", "• 进展"}, {"proposals", proposals}};
    // The extra braces around the single choice make `choices` an array of one object.
    return nlohmann::json{{"choices", {{{"finish_reason", "stop"}, {"message", {{"content", answer.dump()}}}}}}}.dump();
}

// What the iterations share: the fake vendor, the shared connection to the workbench database, and
// the longest hold seen since it was last zeroed.
struct RunBench {
    qalo::test::FakeVendor vendor;
    qalo::SharedConnection db;
    qalo::MemoryCredentialStore store;
    double longest_hold_ms = 0;

    RunBench() {
        // This must come first: it points the environment at the workbench and fills the database,
        // which the next line opens through a second connection.
        qalo::bench::open_analysis_workbench();
        db.set_db(qalo::open_database(qalo::database_path()));
        qalo::ConnectionSave conn;
        conn.display_name = "Local";
        conn.base_url = vendor.base_url() + "/v1";
        conn.auth_mode = "none";
        conn.enabled = true;
        const qalo::ProviderConnection saved = qalo::save_provider_connection(db, store, conn);
        qalo::ModelSave model{saved.id, "fake-chat", "Fake", "chat_completions", "/chat/completions", std::nullopt,
                              true, true, true};
        // The model needs the saved connection's id and the route needs the saved model's id,
        // hence this order. The task name must match the one resolved during the run.
        db.with_db([&](qalo::Connection& c) {
            const auto view = qalo::save_provider_model(c, qalo::check_model_save(model));
            qalo::upsert_ai_task_route(c, "global_analysis", view.model.id);
        });
        vendor.script({{200, answer_text()}});
    }

    // Every scope ready again and no proposal waiting, as before the first run.
    void reopen() {
        // Runs and stored fingerprints of earlier iterations stay in the database.
        db.with_db([](qalo::Connection& c) {
            c.execute_batch("UPDATE secretary_rounds SET baseline='',active_run=NULL; DELETE FROM ai_proposals");
        });
    }

    // Runs a step on the shared connection and keeps the longest time. The clock starts before
    // with_db, so any wait for the connection counts too. The result is stored in a variable, so a
    // step has to return something; those with nothing to say return 0.
    template <typename F>
    auto held(F&& step) {
        const auto start = Clock::now();
        auto out = db.with_db(std::forward<F>(step));
        longest_hold_ms = std::max(longest_hold_ms, ms_since(start));
        return out;
    }
};

// The bench is static, so the set-up happens once and stays outside the timed loop. Each phase
// restarts `start` and appends its time to its own list.
void BM_GlobalAnalysisRun(benchmark::State& state) {
    static RunBench bench;
    qalo::SystemClock clock;
    std::vector<double> admit, scan, snapshot, model, persist;
    for (auto _ : state) {
        bench.reopen();
        bench.longest_hold_ms = 0;
        const std::int64_t now = qalo::unix_now();
        const qalo::AnalysisWindow window = qalo::analysis_window(now);

        auto start = Clock::now();
        // The run is created before admission because the round is admitted under its id. Both
        // holds count as the admit phase.
        const std::int64_t run = bench.held([&](qalo::Connection& c) {
            return qalo::create_analysis_run_with_request(c, "interval", window.period_start, window.period_end,
                                                          qalo::GlobalScope{})
                .id;
        });
        const auto tickets = bench.held(
            [&](qalo::Connection& c) { return qalo::admit_global_secretary_round(c, std::nullopt, run, clock); });
        admit.push_back(ms_since(start));

        // The scan and the snapshot on one connection of their own, in one pass of digests.
        start = Clock::now();
        // The long reads run here, so the shared connection stays free for others during the scan
        // and the snapshot.
        qalo::Connection own = qalo::open_database(qalo::database_path());
        own.execute_batch(qalo::read_mapping_pragma);
        // The optional lets the pass end at reset() once the snapshot is built, while the
        // connection it reads from stays open.
        std::optional<qalo::CognitionPass> digests(std::in_place, own);
        qalo::scan_workspaces_for_run(own, *digests, std::nullopt);
        scan.push_back(ms_since(start));

        start = Clock::now();
        const qalo::AnalysisSnapshot s =
            qalo::build_global_analysis_snapshot(own, window, tickets, std::nullopt, &*digests);
        digests.reset();
        // Called outside held(), so its time is part of the snapshot phase but not of the longest
        // hold.
        const qalo::ResolvedTaskRoute route = qalo::resolve_task_route(bench.db, "global_analysis");
        bench.held([&](qalo::Connection& c) {
            qalo::update_analysis_run_inputs(c, run, route.model.id, s);
            return 0;
        });
        const nlohmann::json route_value{{"connection", qalo::provider_connection_to_json(route.connection)},
                                         {"model", qalo::provider_model_to_json(route.model)}};
        // The route passes through text to turn from nlohmann::json into qalo::Json.
        const std::string print =
            qalo::analysis_input_fingerprint(s, qalo::Json::parse(route_value.dump()), now);
        // The lookup is timed but its result dropped, so a match from an earlier iteration does
        // not keep this one from calling the model.
        bench.held([&](qalo::Connection& c) { return qalo::find_reusable_run(c, print, "manual"); });
        const qalo::ModelRequest request = qalo::build_analysis_prompt(route.model.model_id, s);
        snapshot.push_back(ms_since(start));

        start = Clock::now();
        auto answer = qalo::call_model_with_output_recovery(route.connection, route.model, "", request);
        model.push_back(ms_since(start));
        // Index 0 holds the model's response; otherwise the variant holds the error text, which
        // ends the benchmark.
        if (answer.index() != 0) {
            state.SkipWithError(std::get<std::string>(answer).c_str());
            break;
        }

        start = Clock::now();
        // A reference into `answer`, which therefore has to live until the result is persisted.
        const std::string& text = std::get<qalo::ModelResponse>(answer).text;
        // Validation runs before the hold, so parsing a long answer does not lengthen the time the
        // shared connection is taken.
        qalo::ValidatedAnswer validated = qalo::validate_analysis_answer(s, text);
        const std::int64_t saved = bench.held([&](qalo::Connection& c) {
            return qalo::persist_validated_result(c, run, s, text, std::move(validated), clock);
        });
        // Stored after the result, so a fingerprint never points to a run whose proposals are
        // still unsaved.
        bench.held([&](qalo::Connection& c) {
            qalo::store_analysis_fingerprint(c, print, run);
            return 0;
        });
        persist.push_back(ms_since(start));
        if (saved != 12) state.SkipWithError("the answer's proposals were not all saved");
    }
    state.counters["admit_ms"] = qalo::bench::median(admit);
    state.counters["scan_ms"] = qalo::bench::median(scan);
    state.counters["snapshot_ms"] = qalo::bench::median(snapshot);
    state.counters["model_ms"] = qalo::bench::median(model);
    state.counters["persist_ms"] = qalo::bench::median(persist);
    // A sum of medians, not the median of the sums: the four middle values may come from different
    // iterations. The model call is left out.
    state.counters["outside_model_ms"] = qalo::bench::median(admit) + qalo::bench::median(scan) +
                                         qalo::bench::median(snapshot) + qalo::bench::median(persist);
    // Zeroed at the start of each iteration, so this is the last run's figure.
    state.counters["longest_lock_hold_ms"] = bench.longest_hold_ms;
}

}  // namespace

BENCHMARK(BM_GlobalAnalysisRun)->Unit(benchmark::kMillisecond)->Iterations(3);
