/*
 * Takes an analysis from request to stored answer: it creates a run row, admits the rounds the run
 * covers, scans folders, builds a snapshot, resolves a model route, asks the model and persists
 * the reply. AdmittedRun carries the run id through these steps and turns a failing one into a
 * failed run and a CommandError. Its scan comes before its snapshot, which reuses the scan's
 * connection and digest pass and drops both before the model call. A global run can also end
 * early, by backing off or by taking an earlier answer. A retry reads a failed run's stored scope
 * and goes through the same two entry functions.
 */
#include "analysis/run.hpp"

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/error.hpp"
#include "ai/model_call.hpp"
#include "ai/routes.hpp"
#include "analysis/analysis_input.hpp"
#include "analysis/directory_scan.hpp"
#include "analysis/persist_result.hpp"
#include "analysis/prompts.hpp"
#include "analysis/proposal_validation.hpp"
#include "analysis/reuse.hpp"
#include "analysis/runs.hpp"
#include "cognition/digest.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/read_mapping.hpp"
#include "db/shared_connection.hpp"
#include "secretary/efficiency.hpp"
#include "secretary/rounds.hpp"
#include "storage/paths.hpp"
#include "util/clock.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/user_message.hpp"
#include "util/utf8.hpp"
#include "works/works.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

// 30 days of 86,400 seconds; a work draft's window starts this far before now.
constexpr std::int64_t work_draft_period_seconds = 2'592'000;

// One clock for the process, built on first use and handed by reference to the steps that end or
// persist a run.
Clock& run_clock() {
    static SystemClock clock;
    return clock;
}

// A step that fails ends with its code and the user's text of its failure; an unexpected
// error still ends the run rather than leaving it running.
template <typename F>
auto or_failure_text(F&& step) -> std::variant<std::invoke_result_t<F>, std::string> {
    // The step's value is the first alternative and the failure text the second, so callers test
    // for std::string before they take the value. A step can return neither void nor std::string:
    // a variant cannot hold void, and get_if by type needs the type to occur once.
    try {
        return std::forward<F>(step)();
    } catch (const std::exception& e) {
        return user_text_of(e);
    }
}

// What a run is, for the failure its job reports.
enum class RunKind { analysis, work_draft };

// One admitted run between its admission and its persisting.
class AdmittedRun {
public:
    // Keeps a reference to the shared connection, which must outlive this object. No connection of
    // its own is opened until scan or snapshot runs.
    AdmittedRun(SharedConnection& db, std::int64_t id, RunKind kind) : db_(db), id_(id), kind_(kind) {}

    std::int64_t id() const { return id_; }

    // The failure write is best effort; the caller always gets the run's failure.
    [[noreturn]] void fail(std::string_view code, const std::string& message) {
        // A write that fails here is dropped so that it cannot replace the failure being reported.
        // The row then still says running, and query_analysis_runs can end it once it is older
        // than the round hold.
        try {
            db_.with_db([&](Connection& c) { fail_analysis_run(c, id_, code, message, run_clock()); });
        } catch (const std::exception&) {
        }
        throw_failed(message);
    }

    void scan(const std::optional<std::vector<std::int64_t>>& folders) {
        try {
            // The inner try turns a DbError from opening the database into a CommandError, so its
            // text survives. Any other kind of exception from the scan reaches the last handler
            // and is reported with a fixed message. What fail throws inside one handler is not
            // caught by the handlers beside it.
            try {
                open_own();
            } catch (const DbError& e) {
                throw CommandError(e);
            }
            scan_workspaces_for_run(*own_, *digests_, folders);
        } catch (const CommandError& e) {
            fail("scan_failed", user_text_of(e));
        } catch (const std::exception&) {
            fail("scan_failed", "目录分析线程异常退出");
        }
    }

    // On the scan's connection, in its pass: the build reads much and must not hold the
    // shared one, and the digests the scan just rebuilt need no second build.
    template <typename Build>
    AnalysisSnapshot snapshot(Build&& build) {
        // Opening the connection belongs to the step, so when scan has not opened one, a failure
        // to open is reported as snapshot_failed.
        auto built = or_failure_text([&] {
            if (!own_) open_own();
            return build(*own_, *digests_);
        });
        // The pass holds every folder's index lines: not kept across the model call.
        digests_.reset();
        // Reset after the pass, which was built over this connection and must not outlive it.
        own_.reset();
        if (auto* message = std::get_if<std::string>(&built)) fail("snapshot_failed", *message);
        return std::move(std::get<AnalysisSnapshot>(built));
    }

    ResolvedTaskRoute route(std::string_view task_kind) {
        // fail does not return, so past the check the variant can only hold the route. The other
        // steps rely on the same rule.
        auto route = or_failure_text([&] { return resolve_task_route(db_, task_kind); });
        if (auto* message = std::get_if<std::string>(&route)) fail("route_unavailable", *message);
        return std::move(std::get<ResolvedTaskRoute>(route));
    }

    void store_inputs(const ResolvedTaskRoute& route, const AnalysisSnapshot& snapshot) {
        // Runs before the key is read and the model is asked, so a run that fails later already
        // has its model id and snapshot written. The closure returns true only because the variant
        // needs a value type.
        auto stored = or_failure_text([&] {
            db_.with_db([&](Connection& c) { update_analysis_run_inputs(c, id_, route.model.id, snapshot); });
            return true;
        });
        if (auto* message = std::get_if<std::string>(&stored)) fail("context_write_failed", *message);
    }

    std::string api_key(CredentialStore& store, const ResolvedTaskRoute& route, std::string_view missing) {
        // Three ways to fail: an AiError gets its own formatting, any other exception its user
        // text, and an absent key the caller's text, which names the kind of analysis that lacks
        // it.
        std::optional<std::string> key;
        try {
            key = task_api_key(&store, route);
        } catch (const AiError& e) {
            fail("credential_failed", format_ai_error(e));
        } catch (const std::exception& e) {
            fail("credential_failed", user_text_of(e));
        }
        if (!key) fail("missing_api_key", std::string(missing));
        return std::move(*key);
    }

    std::string call(const ResolvedTaskRoute& route, const std::string& key, const ModelRequest& request) {
        // Failure can arrive on two levels: the outer variant holds the text of a thrown
        // exception, the inner one the text the model call returned instead of a response. Both
        // end the run as provider_failed.
        auto answer = or_failure_text(
            [&] { return call_model_with_output_recovery(route.connection, route.model, key, request); });
        if (auto* message = std::get_if<std::string>(&answer)) fail("provider_failed", *message);
        auto& reply = std::get<0>(answer);
        if (auto* message = std::get_if<std::string>(&reply)) fail("provider_failed", *message);
        return std::move(std::get<ModelResponse>(reply).text);
    }

    // Persisting ends the run itself; its failure is only reported. The answer is
    // checked before the shared connection is taken.
    void persist(const AnalysisSnapshot& snapshot, const std::string& answer) {
        // Validation sits in the same try as the write, so an answer that does not validate also
        // ends the run as proposal_write_failed.
        try {
            ValidatedAnswer validated = validate_analysis_answer(snapshot, answer);
            db_.with_db([&](Connection& c) {
                persist_validated_result(c, id_, snapshot, answer, std::move(validated), run_clock());
            });
        } catch (const DbNotInitialized& e) {
            // Has to stand before the general handler, which would otherwise take it. This error
            // goes on with its own text, without a failure write and without the run's wording.
            throw CommandError(e.what());
        } catch (const std::exception& e) {
            // Whatever persisting left behind, the run is over and its rounds are free.
            const std::string message = user_text_of(e);
            // A second failure is swallowed so that the caller still gets the first message.
            try {
                db_.with_db([&](Connection& c) {
                    fail_analysis_run(c, id_, "proposal_write_failed", message, run_clock());
                });
            } catch (const std::exception&) {
            }
            throw_failed(message);
        }
    }

private:
    // The wording depends on the run's kind, and the parts are also passed as parameters. Analysis
    // run 12 failing with "X" gives "分析运行 #12 失败：X" with run "12" and detail "X".
    [[noreturn]] void throw_failed(const std::string& message) const {
        const ErrorParams params{{"run", std::to_string(id_)}, {"detail", message}};
        if (kind_ == RunKind::work_draft) {
            throw CommandError(Refusal("analysis.work_draft_failed", fmt::format("项目整理 #{} 失败：{}", id_, message), params));
        }
        throw CommandError(Refusal("analysis.run_failed", fmt::format("分析运行 #{} 失败：{}", id_, message), params));
    }

    void open_own() {
        own_.emplace(open_database(database_path()));
        own_->execute_batch(read_mapping_pragma);  // the scan and the snapshot read every index several times
        digests_.emplace(*own_);
    }

    SharedConnection& db_;
    std::int64_t id_;
    RunKind kind_;
    // Both are empty until open_own and again after snapshot, so nothing here holds a database
    // open during the model call.
    std::optional<Connection> own_;
    std::optional<CognitionPass> digests_;  // over `own_`, so declared after it
};

// An admission that fails ends the run too: nothing of it was admitted, and a run
// left running would hold nothing but the list of recent runs.
template <typename F>
std::vector<RoundTicket> admit(SharedConnection& db, std::int64_t run_id, F&& admission) {
    try {
        return run_db(db, std::forward<F>(admission));
    } catch (const CommandError& e) {
        // Ends the row that was created before the admission. A failure of this write is dropped,
        // and the bare throw below then passes on the admission's own error, since the inner
        // handler has finished by that point.
        try {
            db.with_db([&](Connection& c) { fail_analysis_run(c, run_id, "interrupted", user_text_of(e), run_clock()); });
        } catch (const std::exception&) {
        }
        throw;
    }
}

// Dumps the connection and the model to text and parses them back as Json. The result goes into
// the input fingerprint beside the snapshot, so the fingerprint takes the route into account.
Json route_value(const ResolvedTaskRoute& route) {
    Json out = Json::object();
    out["connection"] = Json::parse(provider_connection_to_json(route.connection).dump());
    out["model"] = Json::parse(provider_model_to_json(route.model).dump());
    return out;
}

// Counts characters for the efficiency figures only, so a text that cannot be built counts as 0
// instead of ending the run.
std::size_t declared_chars(const AnalysisSnapshot& snapshot) {
    try {
        return char_count(snapshot_declared_text(snapshot));
    } catch (const std::exception&) {
        return 0;
    }
}

// For bookkeeping whose loss must not change the outcome: the step's result is ignored and its
// exception dropped.
template <typename F>
void best_effort(SharedConnection& db, F&& step) {
    try {
        db.with_db(std::forward<F>(step));
    } catch (const std::exception&) {
    }
}

// A scheduled run over the input of a recent unreadable answer ends without asking.
bool backed_off(SharedConnection& db, std::int64_t run_id, std::string_view fingerprint, std::string_view trigger) {
    // A lookup that fails reads as nothing found, and the run goes on to ask the model.
    std::optional<std::int64_t> unreadable;
    try {
        unreadable = db.with_db([&](Connection& c) { return find_unreadable_run(c, fingerprint, trigger, unix_now()); });
    } catch (const std::exception&) {
    }
    if (!unreadable) return false;
    // An error here is not swallowed like the lookup's: the caller must not be told the run backed
    // off when closing it failed.
    run_db(db, [&](Connection& c) { close_backed_off_analysis_run(c, run_id, run_clock()); });
    return true;
}

}  // namespace

AnalysisRunIds run_global_analysis(SharedConnection& db, CredentialStore& store, std::string_view trigger,
                                   std::optional<std::int64_t> inbox_id, std::optional<std::int64_t> retry_of) {
    // Read once, so the window and the fingerprint are worked out from the same moment.
    const std::int64_t now = unix_now();
    const AnalysisWindow window = analysis_window(now);
    const AnalysisRequestScope scope =
        inbox_id ? AnalysisRequestScope{InboxScope{*inbox_id}} : AnalysisRequestScope{GlobalScope{}};
    // The row comes first because the admission is given its id.
    const std::int64_t run_id = run_db(db, [&](Connection& c) {
        return create_analysis_run_with_request(c, trigger, window.period_start, window.period_end, scope, retry_of).id;
    });
    const std::vector<RoundTicket> tickets = admit(db, run_id, [&](Connection& c) {
        return admit_global_secretary_round(c, inbox_id, run_id, run_clock());
    });
    // With no round admitted there is no scan and no model call, and both ids name the new run.
    if (tickets.empty()) return {run_id, run_id};

    AdmittedRun run(db, run_id, RunKind::analysis);
    run.scan(std::nullopt);
    const AnalysisSnapshot snapshot = run.snapshot([&](Connection& c, CognitionPass& digests) {
        return build_global_analysis_snapshot(c, window, tickets, inbox_id, &digests);
    });
    const ResolvedTaskRoute route = run.route("global_analysis");
    run.store_inputs(route, snapshot);

    std::optional<std::string> fingerprint;
    // A run for one inbox item gets no fingerprint, which also keeps it out of the back-off, the
    // reuse and the recording below.
    if (!inbox_id) {
        try {
            fingerprint = analysis_input_fingerprint(snapshot, route_value(route), now);
        } catch (const std::exception&) {
            // Evidence that cannot be written has no print: it is neither reused nor recorded.
        }
    }
    if (fingerprint && backed_off(db, run_id, *fingerprint, trigger)) return {run_id, run_id};
    // Reuse asks for a complete snapshot, while the back-off above does not. A failed lookup only
    // means that the model is asked.
    if (fingerprint && snapshot_is_complete(snapshot)) {
        std::optional<std::int64_t> earlier;
        try {
            earlier = db.with_db([&](Connection& c) { return find_reusable_run(c, *fingerprint, trigger); });
        } catch (const std::exception&) {
        }
        if (earlier) {
            // The saving is counted only if this call really closed the run, but the earlier
            // answer is returned either way. Run 12 reusing run 9 returns {12, 9}.
            const bool closed =
                run_db(db, [&](Connection& c) { return close_reused_analysis_run(c, run_id, tickets, run_clock()); });
            if (closed) best_effort(db, [&](Connection& c) { add_efficiency_counts(c, 1, 0); });
            return {run_id, *earlier};
        }
    }

    // Read only after the early exits, so a run that backs off or reuses an answer needs no key.
    const std::string key = run.api_key(store, route, "全局分析模型未配置 API Key");
    const ModelRequest request = build_analysis_prompt(route.model.model_id, snapshot);
    const std::size_t snapshot_chars = declared_chars(snapshot);
    // Measures the first message only, so the prompt must hold at least one.
    const std::size_t input_chars = char_count(request.messages.front().content);
    best_effort(db, [&](Connection& c) { count_efficiency_reuse(c, snapshot_chars, input_chars); });
    const std::string answer = run.call(route, key, request);
    // Only a failure while persisting marks the input as unreadable; a failed model call has
    // already left the function. The error itself goes on unchanged.
    try {
        run.persist(snapshot, answer);
    } catch (const CommandError&) {
        if (fingerprint) best_effort(db, [&](Connection& c) { remember_unreadable_input(c, *fingerprint, run_id); });
        throw;
    }
    // Stored after persist has returned, so a run whose answer was not persisted is not recorded
    // here for reuse.
    if (fingerprint) best_effort(db, [&](Connection& c) { store_analysis_fingerprint(c, *fingerprint, run_id); });
    return {run_id, run_id};
}

std::int64_t run_workspace_work_draft(SharedConnection& db, CredentialStore& store,
                                      std::optional<std::int64_t> workspace_id, std::optional<std::int64_t> work_id,
                                      std::string_view trigger, std::optional<std::int64_t> retry_of) {
    // Checked before the run is created, so a scope refused here leaves no run row behind.
    run_db(db, [&](Connection& c) { validate_work_or_workspace_scope(c, workspace_id, work_id); });
    const std::int64_t now = unix_now();
    AnalysisWindow window = analysis_window(now);
    // Only the start moves; the end stays as analysis_window set it. The run row and the snapshot
    // use the same window.
    window.period_start = now - work_draft_period_seconds;
    const std::int64_t run_id = run_db(db, [&](Connection& c) {
        return create_analysis_run_with_request(c, trigger, window.period_start, window.period_end,
                                                WorkspaceScope{workspace_id, work_id}, retry_of)
            .id;
    });
    // Filled inside the admission step and used afterwards by both the scan and the input. The
    // link is checked before the round is admitted, so a refused pair of work and folder admits
    // nothing.
    std::vector<std::int64_t> folders;
    const std::vector<RoundTicket> tickets = admit(db, run_id, [&](Connection& c) {
        folders = check_work_workspace_link(c, work_id, workspace_id);
        return admit_workspace_secretary_round(c, work_id, workspace_id, run_id, run_clock());
    });
    if (tickets.empty()) return run_id;

    AdmittedRun run(db, run_id, RunKind::work_draft);
    run.scan(folders);
    const AnalysisSnapshot snapshot = run.snapshot([&](Connection& c, CognitionPass& digests) {
        return build_work_draft_input(c, window, tickets, folders, work_id, &digests);
    });
    const ResolvedTaskRoute route = run.route("work_draft");
    // No fingerprint is taken on this path, so a draft with admitted rounds goes on to the model
    // even when its input is unchanged.
    run.store_inputs(route, snapshot);
    const std::string key = run.api_key(store, route, "项目整理模型未配置 API Key");
    const ModelRequest request = build_work_draft_prompt(route.model.model_id, snapshot, work_id);
    const std::string answer = run.call(route, key, request);
    run.persist(snapshot, answer);
    return run_id;
}

std::int64_t retry_analysis_run(SharedConnection& db, CredentialStore& store, std::int64_t run_id) {
    // Throws unless the run has failed, has not been retried and still has a valid scope. The
    // creation of the new run checks the last two again in its own transaction, because this read
    // is a separate database step.
    const AnalysisRequestScope scope = run_db(db, [&](Connection& c) { return get_analysis_run_request(c, run_id); });
    if (const auto* workspace = std::get_if<WorkspaceScope>(&scope)) {
        return run_workspace_work_draft(db, store, workspace->workspace_id, workspace->work_id, "retry", run_id);
    }
    // Null for the global scope, which then runs without an inbox id.
    const auto* inbox = std::get_if<InboxScope>(&scope);
    // A retry never reuses: the run made is the one that answers.
    return run_global_analysis(db, store, "retry", inbox ? std::optional(inbox->inbox_id) : std::nullopt, run_id).run_id;
}

}  // namespace qalo
