/*
 * Keeps one round per scope in secretary_rounds and derives its state from three things: the run
 * holding it, its pending proposals, and whether the scope's fingerprint still equals the stored
 * baseline. An analysis run is admitted by start_round_run, which hands out tickets;
 * round_tickets_still_current must confirm them before finish_round_run stores their fingerprints
 * as baselines, both in one transaction. User completions, confirmations and moves raise the epoch
 * and clear the active run, so tickets issued earlier stop matching. Proposals are filed under
 * scopes before states are judged, because pending counts go through secretary_proposal_scopes.
 */
#include "secretary/rounds.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "secretary/fingerprint.hpp"
#include "secretary/json_values.hpp"
#include "secretary/scopes.hpp"
#include "util/clock.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

// Stored as the summary of a run that start_round_run closes because no scope was ready.
constexpr std::string_view waiting_summary = "秘书正在等待您处理已有建议或推进事项；本次未调用模型。";

// Passing true selects the current fingerprint form; ensure_row asks for the earlier form with
// false when it checks an old baseline.
std::string current_fingerprint(Connection& connection, std::string_view scope, ScopeLookupCache* cache) {
    return scope_fingerprint(connection, scope, true, cache);
}

struct LooseProposal {
    std::int64_t id = 0;
    std::string kind;
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> work_id;
    std::string source_refs;
    std::optional<std::int64_t> workspace_id;
};

// Collects the rows into memory first, because assign_loose_proposals deletes from and inserts
// into secretary_proposal_scopes, the table this query's subselects read.
std::vector<LooseProposal> read_loose_proposals(Connection& connection) {
    std::vector<LooseProposal> out;
    Statement statement = connection.query(
        "SELECT id,kind,target_id,work_id,source_refs_json,workspace_id FROM ai_proposals WHERE id NOT IN "
        "(SELECT proposal_id FROM secretary_proposal_scopes) OR id IN (SELECT proposal_id FROM "
        "secretary_proposal_scopes WHERE scope='loose')");
    while (statement.step()) {
        out.push_back({statement.get_int(0), statement.get_text(1), statement.get_opt_int(2), statement.get_opt_int(3),
                       statement.get_text(4), statement.get_opt_int(5)});
    }
    return out;
}

// An empty baseline marks a round that is open on purpose: ensure_row leaves it alone, and
// complete_round writes it to make the scope ready again.
struct RoundRow {
    std::string baseline;
    std::optional<std::int64_t> last_run;
    std::optional<std::int64_t> active_run;
    std::int64_t epoch = 0;
};

// The row must exist already, or this throws; derive_state calls ensure_row first for that reason.
RoundRow read_round_row(Connection& connection, std::string_view scope) {
    Statement statement =
        connection.query("SELECT baseline,last_run,active_run,epoch FROM secretary_rounds WHERE scope=?1", scope);
    if (!statement.step()) throw DbError::no_row();
    return {statement.get_text(0), statement.get_opt_int(1), statement.get_opt_int(2), statement.get_int(3)};
}

// The state and, when it was needed to decide, the scope's fingerprint now.
struct DerivedState {
    RoundStatus status;
    std::optional<std::string> fingerprint;
};

void ensure_row(Connection& connection, std::string_view scope, ScopeLookupCache* cache, const std::string* current);

// `current`, when given, is the scope's fingerprint taken already in this transaction.
DerivedState derive_state(Connection& connection, std::string_view scope, Clock& clock, ScopeLookupCache* cache,
                          const std::string* current = nullptr) {
    // Besides creating a missing row, this may rewrite a baseline of the earlier form, so it has
    // to come before the row is read for the comparison below.
    ensure_row(connection, scope, cache, current);
    const RoundRow row = read_round_row(connection, scope);
    DerivedState out{{std::string(scope), "", 0, row.last_run, row.epoch}, std::nullopt};
    // A hold needs the run to be still marked running and younger than the hold time. A run
    // started at 10000 holds the scope at 11799 (9999 < 10000) but not at 11800, so a run that
    // never finished stops blocking by itself.
    const bool running =
        row.active_run &&
        connection.query_int(
            "SELECT EXISTS(SELECT 1 FROM analysis_runs WHERE id=?1 AND status='running' AND started_at>?2)",
            *row.active_run, clock.now() - round_run_hold_seconds) == 1;
    out.status.pending = connection
                             .query_int(
                                 "SELECT COUNT(*) FROM ai_proposals p JOIN secretary_proposal_scopes s ON "
                                 "s.proposal_id=p.id WHERE s.scope=?1 AND p.status='pending'",
                                 scope)
                             .value_or(0);
    // The order sets precedence: a live run hides pending proposals, and pending proposals hide
    // record changes. The fingerprint is worked out only when neither applies.
    if (running) {
        out.status.state = "running";
    } else if (out.status.pending > 0) {
        out.status.state = "waiting_review";
    } else {
        // Set on this branch only, so callers may dereference the fingerprint only for "ready" or
        // "waiting_progress".
        out.fingerprint = current != nullptr ? *current : current_fingerprint(connection, scope, cache);
        out.status.state = *out.fingerprint == row.baseline ? "waiting_progress" : "ready";
    }
    return out;
}

}  // namespace

Json to_json(const RoundStatus& status) {
    Json j = Json::object();
    j["scope"] = status.scope;
    j["state"] = status.state;
    j["pending"] = status.pending;
    j["last_run"] = status.last_run ? Json(*status.last_run) : Json(nullptr);
    j["epoch"] = status.epoch;
    return j;
}

Json to_json(const RoundTicket& ticket) {
    Json j = Json::object();
    j["scope"] = ticket.scope;
    j["epoch"] = ticket.epoch;
    j["fingerprint"] = ticket.fingerprint;
    return j;
}

// Runs in the caller's transaction and may be repeated: a proposal that resolves to nothing keeps
// its "loose" row and is looked at again on the next call, so it moves once a work, record or
// workspace link turns up.
void assign_loose_proposals(Connection& connection) {
    for (const LooseProposal& proposal : read_loose_proposals(connection)) {
        ScopeSet scopes = proposal_round_scopes(connection, proposal.kind, proposal.target_id, proposal.work_id,
                                                parse_json_or_null(proposal.source_refs));
        // The workspace is a fallback for proposals whose work, target and sources gave no scope.
        // Workspace 4 linked to works 7 and 9 yields "work:7" and "work:9"; with no links it
        // yields "workspace:4".
        if (scopes.empty() && proposal.workspace_id) {
            Statement links = connection.query("SELECT work_id FROM work_workspace_links WHERE workspace_id=?1",
                                               *proposal.workspace_id);
            while (links.step()) scopes.insert(scope_key("work:", links.get_int(0)));
            if (scopes.empty()) scopes.insert(scope_key("workspace:", *proposal.workspace_id));
        }
        if (scopes.empty()) scopes.insert("loose");
        // The "loose" row goes only when a real scope replaces it, otherwise the proposal would
        // count towards both rounds.
        if (!scopes.contains("loose")) {
            connection.execute("DELETE FROM secretary_proposal_scopes WHERE proposal_id=?1 AND scope='loose'", proposal.id);
        }
        for (const std::string& scope : scopes) {
            connection.execute("INSERT OR IGNORE INTO secretary_proposal_scopes VALUES (?1,?2)", proposal.id, scope);
        }
    }
}

// This writes as well as reads, since filing comes first; read_secretary_round_status wraps it in
// an immediate transaction.
std::vector<std::string> proposal_round_scope_list(Connection& connection, std::int64_t proposal_id) {
    assign_loose_proposals(connection);
    std::vector<std::string> scopes;
    Statement statement =
        connection.query("SELECT scope FROM secretary_proposal_scopes WHERE proposal_id=?1 ORDER BY scope", proposal_id);
    while (statement.step()) scopes.push_back(statement.get_text(0));
    return scopes;
}

bool loose_baseline_is_current(Connection& connection, std::string_view baseline, ScopeLookupCache* cache) {
    if (baseline.empty()) return false;
    try {
        // With a cache, the loose fingerprint is computed once and shared by all record scopes
        // checked with it. The cached value holds only while the rows it covers stay unchanged, so
        // a cache must not outlive such a stretch.
        if (cache != nullptr) {
            if (!cache->loose_fingerprint) cache->loose_fingerprint = current_fingerprint(connection, "loose", cache);
            return *cache->loose_fingerprint == baseline;
        }
        return current_fingerprint(connection, "loose", nullptr) == baseline;
    } catch (const CodedError&) {  // a database failure or a refusal
        return false;  // the new scope then starts ready
    }
}

void ensure_round_row(Connection& connection, std::string_view scope, ScopeLookupCache* cache) {
    ensure_row(connection, scope, cache, nullptr);
}

namespace {

// An existing row is only checked for a baseline in the earlier form; a missing row is inserted,
// either settled at the present fingerprint or open with an empty baseline. `given` spares a
// recomputation when the caller already has the fingerprint.
void ensure_row(Connection& connection, std::string_view scope, ScopeLookupCache* cache, const std::string* given) {
    // Evaluated on demand, so rows with an empty baseline and new scopes that start open never pay
    // for a fingerprint here.
    const auto current = [&] { return given != nullptr ? *given : current_fingerprint(connection, scope, cache); };
    if (const auto baseline = connection.query_text("SELECT baseline FROM secretary_rounds WHERE scope=?1", scope)) {
        // Filling an empty baseline here would turn a reopened round into a settled one.
        if (baseline->empty()) return;
        // The current form first: a baseline that already matches needs no upgrade.
        const std::string now = current();
        if (now == *baseline) return;
        // A match in the earlier form proves the records did not change, so the baseline can be
        // rewritten in the current form. If neither form matches, the baseline stays as it is and
        // the scope reads as changed.
        if (scope_fingerprint(connection, scope, false, cache) == *baseline) {
            connection.execute("UPDATE secretary_rounds SET baseline=?1 WHERE scope=?2", now, scope);
        }
        return;
    }
    const auto last_run = connection.query_int(
        "SELECT MAX(p.analysis_run_id) FROM ai_proposals p JOIN secretary_proposal_scopes s ON s.proposal_id=p.id "
        "WHERE s.scope=?1",
        scope);
    const bool filed =
        connection.query_int("SELECT EXISTS(SELECT 1 FROM secretary_proposal_scopes WHERE scope=?1)", scope) == 1;
    bool settled = filed;
    // Scopes such as "tasks:12" or "workspace:4" qualify. A new one without proposals takes over
    // the settled state of the loose round when that round's baseline still matches; works and
    // inbox items start open instead.
    const bool record_scope = scope != "loose" && !scope.starts_with("work:") && !scope.starts_with("inbox:");
    if (!settled && record_scope) {
        if (const auto loose = connection.query_text("SELECT baseline FROM secretary_rounds WHERE scope='loose'")) {
            settled = loose_baseline_is_current(connection, *loose, cache);
        }
    }
    const std::string baseline = settled ? current() : std::string();
    connection.execute("INSERT INTO secretary_rounds(scope,baseline,last_run) VALUES (?1,?2,?3)", scope, baseline,
                       last_run);
}

}  // namespace

RoundStatus round_state(Connection& connection, std::string_view scope, Clock& clock, ScopeLookupCache* cache) {
    return derive_state(connection, scope, clock, cache).status;
}

RoundStatus read_round_status(Connection& connection, std::string_view scope, Clock& clock) {
    // Even a status read needs the write lock, because it files proposals and may create or
    // upgrade the round row.
    WriteTransaction transaction = begin_immediate(connection);
    assign_loose_proposals(connection);
    RoundStatus status = round_state(connection, scope, clock);
    commit_transaction(transaction);
    return status;
}

// The run may be admitted to only part of the list: scopes that are running, under review or
// unchanged are passed over without an error, and the returned tickets tell which ones were taken.
std::vector<RoundTicket> start_round_run(Connection& connection, std::int64_t run_id,
                                         const std::vector<std::string>& scopes, Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    assign_loose_proposals(connection);
    // Admission writes only round rows, so the lookups and fingerprints hold for the whole loop.
    ScopeLookupCache cache;
    // Results are paired with `scopes` by index, here and in the loop below.
    const std::vector<std::string> fingerprints = scope_fingerprints(connection, scopes, true, &cache);
    // Seeds the cache so that record scopes created in the loop compare the loose baseline against
    // this value instead of computing it again.
    if (const auto loose = std::find(scopes.begin(), scopes.end(), "loose"); loose != scopes.end()) {
        cache.loose_fingerprint = fingerprints[loose - scopes.begin()];
    }
    std::vector<RoundTicket> tickets;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        const std::string& scope = scopes[i];
        DerivedState derived = derive_state(connection, scope, clock, &cache, &fingerprints[i]);
        if (derived.status.state != "ready") continue;
        // This may replace a run whose hold has expired. That run's tickets then fail
        // round_tickets_still_current, because active_run no longer names it.
        connection.execute("UPDATE secretary_rounds SET active_run=?1 WHERE scope=?2", run_id, scope);
        // The dereference is valid because "ready" is reached only on the branch of derive_state
        // that sets the fingerprint.
        tickets.push_back({scope, derived.status.epoch, std::move(*derived.fingerprint)});
    }
    // Also reached with an empty scope list. The status condition keeps a run that has already
    // ended from being overwritten.
    if (tickets.empty()) {
        connection.execute(
            "UPDATE analysis_runs SET status='reused',summary=?1,error_code=NULL,error_message=NULL,finished_at=?2 "
            "WHERE id=?3 AND status='running'",
            waiting_summary, clock.now(), run_id);
    }
    commit_transaction(transaction);
    return tickets;
}

namespace {

std::vector<std::string> ticket_fingerprints(Connection& connection, const std::vector<RoundTicket>& tickets) {
    std::vector<std::string> scopes;
    for (const RoundTicket& ticket : tickets) scopes.push_back(ticket.scope);
    return scope_fingerprints(connection, scopes, true);
}

}  // namespace

// Must run in the transaction that stores the results, otherwise a change could slip in between
// the check and the write. One failing ticket rejects the whole set.
bool round_tickets_still_current(Connection& connection, std::int64_t run_id, const std::vector<RoundTicket>& tickets) {
    // A proposal added since admission may not be filed yet, and the pending check below would
    // miss it.
    assign_loose_proposals(connection);
    // The cheap row checks come first, so a lost hold or a moved epoch is found before any
    // fingerprint is computed.
    for (const RoundTicket& ticket : tickets) {
        if (connection.query_int(
                "SELECT EXISTS(SELECT 1 FROM secretary_rounds WHERE scope=?1 AND epoch=?2 AND active_run=?3)",
                ticket.scope, ticket.epoch, run_id) != 1) {
            return false;
        }
    }
    // All scopes at once: the work scopes' rows are read in one pass per table.
    const std::vector<std::string> fingerprints = ticket_fingerprints(connection, tickets);
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        const RoundTicket& ticket = tickets[i];
        // A difference means the scope's records changed after admission, so the run worked from
        // old contents.
        if (fingerprints[i] != ticket.fingerprint) return false;
        // `IS NOT` also counts pending proposals whose run id is NULL; with `<>` the comparison
        // would yield NULL and they would be overlooked.
        if (connection.query_int(
                "SELECT EXISTS(SELECT 1 FROM ai_proposals p JOIN secretary_proposal_scopes s ON s.proposal_id=p.id "
                "WHERE s.scope=?1 AND p.status='pending' AND p.analysis_run_id IS NOT ?2)",
                ticket.scope, run_id) == 1) {
            return false;
        }
    }
    return true;
}

// Releases the hold and leaves the epoch alone. Pending proposals the run left in the scope make
// the next state "waiting_review"; without them it is "waiting_progress" until the fingerprint
// moves.
void finish_round_run(Connection& connection, std::int64_t run_id, const std::vector<RoundTicket>& tickets) {
    // Each ticket's fingerprint was found current in this transaction, and the rows
    // written since (proposals, the run, its output) are none a fingerprint covers.
    for (const RoundTicket& ticket : tickets) {
        connection.execute("UPDATE secretary_rounds SET baseline=?1,last_run=?2,active_run=NULL WHERE scope=?3",
                           ticket.fingerprint, run_id, ticket.scope);
    }
}

void complete_round(Connection& connection, std::string_view scope, std::int64_t expected_epoch, Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    assign_loose_proposals(connection);
    const RoundStatus status = round_state(connection, scope, clock);
    // The epoch check stops a completion based on an outdated view: after a round seen at epoch 3
    // is completed, the row stands at 4 and a second request with 3 is refused. Running and ready
    // rounds are refused too.
    if (status.epoch != expected_epoch || (status.state != "waiting_review" && status.state != "waiting_progress")) {
        throw Refusal("secretary.round_work_changed", "项目状态已变化，请刷新后再完成本轮");
    }
    const std::int64_t now = clock.now();
    // A pending proposal filed under several scopes is completed for all of them, so the other
    // scopes lose it from their pending count as well. updated_at strictly grows even if the clock
    // stands still or runs back: 500 stored with now at 480 gives 501.
    connection.execute(
        "UPDATE ai_proposals SET status='completed',decided_at=?1,updated_at=MAX(updated_at+1,?1) WHERE "
        "status='pending' AND id IN (SELECT proposal_id FROM secretary_proposal_scopes WHERE scope=?2)",
        now, scope);
    // The empty baseline reopens the scope even though its records did not change, and the higher
    // epoch voids tickets handed out before.
    connection.execute(
        "UPDATE secretary_rounds SET baseline='',epoch=epoch+1,active_run=NULL,completed_at=?1 WHERE scope=?2", now,
        scope);
    commit_transaction(transaction);
}

namespace {

// Settles each scope at its fingerprint now, its epoch moved once per proposal that
// touched it. Only round rows are written meanwhile, so all fingerprints are taken first.
void settle_rounds(Connection& connection, const std::vector<std::pair<std::string, int>>& touched) {
    std::vector<std::string> scopes;
    for (const auto& entry : touched) scopes.push_back(entry.first);
    const std::vector<std::string> fingerprints = scope_fingerprints(connection, scopes, true);
    for (std::size_t i = 0; i < touched.size(); ++i) {
        const auto& [scope, touches] = touched[i];
        // The baseline is replaced right away: a missing row needs none of its own.
        if (!connection.query_int("SELECT 1 FROM secretary_rounds WHERE scope=?1", scope)) {
            connection.execute(
                "INSERT INTO secretary_rounds(scope,baseline,last_run) VALUES (?1,'',(SELECT MAX(p.analysis_run_id) "
                "FROM ai_proposals p JOIN secretary_proposal_scopes s ON s.proposal_id=p.id WHERE s.scope=?1))",
                scope);
        }
        // The epoch grows by the number of touches: two confirmed proposals sharing "work:7" take
        // it from 4 to 6. Clearing active_run as well makes a run still in progress there fail its
        // ticket check.
        connection.execute("UPDATE secretary_rounds SET baseline=?1,epoch=epoch+?2,active_run=NULL WHERE scope=?3",
                           fingerprints[i], touches, scope);
    }
}

// Adds one proposal's scopes to a running tally in first-seen order. A proposal under "work:7"
// followed by one under "work:7" and "tasks:3" gives work:7 with 2 and tasks:3 with 1.
void add_proposal_scopes(Connection& connection, std::int64_t proposal_id,
                         std::vector<std::pair<std::string, int>>& touched) {
    Statement statement = connection.query("SELECT scope FROM secretary_proposal_scopes WHERE proposal_id=?1", proposal_id);
    while (statement.step()) {
        std::string scope = statement.get_text(0);
        const auto seen = std::find_if(touched.begin(), touched.end(), [&](const auto& entry) { return entry.first == scope; });
        if (seen != touched.end()) {
            ++seen->second;
        } else {
            touched.emplace_back(std::move(scope), 1);
        }
    }
}

}  // namespace

void reset_proposal_rounds(Connection& connection, std::int64_t proposal_id) {
    // Without this an unfiled proposal would have no scope rows, and no round would be settled for
    // it.
    assign_loose_proposals(connection);
    std::vector<std::pair<std::string, int>> touched;
    add_proposal_scopes(connection, proposal_id, touched);
    settle_rounds(connection, touched);
}

void link_applied_proposal_scopes(Connection& connection, const std::vector<AppliedRecord>& applied) {
    assign_loose_proposals(connection);
    for (const AppliedRecord& record : applied) {
        // A kind without a scope adds no row; the proposal's existing scopes are still settled
        // below.
        if (const auto scope = entity_round_scope(connection, record.kind, record.record_id)) {
            connection.execute("INSERT OR IGNORE INTO secretary_proposal_scopes VALUES (?1,?2)", record.proposal_id,
                               *scope);
        }
    }
    // The rows just added can be inherited through entity_round_scope, so proposals that were
    // loose a moment ago may resolve now. Settling has to wait until this is done.
    assign_loose_proposals(connection);
    std::vector<std::pair<std::string, int>> touched;
    for (const AppliedRecord& record : applied) add_proposal_scopes(connection, record.proposal_id, touched);
    settle_rounds(connection, touched);
}

// Runs in the caller's transaction and reopens the work's round instead of settling it, so the
// next analysis can take it up. Proposals still pending in that scope keep it in "waiting_review"
// first.
void reset_proposal_work_round(Connection& connection, std::int64_t proposal_id) {
    Statement statement = connection.query("SELECT work_id,suggested_work_id FROM ai_proposals WHERE id=?1", proposal_id);
    if (!statement.step()) throw DbError::no_row();
    const auto work_id = statement.get_opt_int(0);
    const auto suggested = statement.get_opt_int(1);
    // Steps past the single row to end the read before the round rows are written.
    statement.step();
    // Only a work that differs from the suggested one counts as a move; a work set where none was
    // suggested differs too.
    if (!work_id || suggested == work_id) return;
    const std::string scope = scope_key("work:", *work_id);
    // The update below changes nothing if the row is missing, so it is created first.
    ensure_round_row(connection, scope);
    connection.execute("UPDATE secretary_rounds SET baseline='',epoch=epoch+1,active_run=NULL WHERE scope=?1", scope);
}

std::vector<RoundStatus> read_secretary_round_status(Connection& connection, std::optional<std::int64_t> work_id,
                                                     std::optional<std::int64_t> proposal_id, Clock& clock) {
    std::vector<std::string> scopes;
    // A work id takes precedence, and the proposal id is then ignored.
    if (work_id) {
        if (!get_work(connection, *work_id)) throw DbError::not_found("work");
        scopes.push_back(scope_key("work:", *work_id));
    } else if (proposal_id) {
        WriteTransaction transaction = begin_immediate(connection);
        scopes = proposal_round_scope_list(connection, *proposal_id);
        // Committed before the loop, since each read_round_status begins a transaction of its own
        // and SQLite does not nest them.
        commit_transaction(transaction);
    }
    std::vector<RoundStatus> statuses;
    for (const std::string& scope : scopes) statuses.push_back(read_round_status(connection, scope, clock));
    return statuses;
}

std::vector<RoundTicket> admit_global_secretary_round(Connection& connection, std::optional<std::int64_t> inbox_id,
                                                      std::int64_t run_id, Clock& clock) {
    // Without an inbox id the list is the set of global candidates.
    return start_round_run(connection, run_id, query_round_scopes(connection, inbox_id, std::nullopt, std::nullopt), clock);
}

std::vector<RoundTicket> admit_workspace_secretary_round(Connection& connection, std::optional<std::int64_t> work_id,
                                                         std::optional<std::int64_t> workspace_id, std::int64_t run_id,
                                                         Clock& clock) {
    // A work id wins over the workspace id; with neither, the list falls back to the global
    // candidates.
    return start_round_run(connection, run_id, query_round_scopes(connection, std::nullopt, work_id, workspace_id), clock);
}

}  // namespace qalo
