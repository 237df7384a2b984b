/*
 * Remembers the outcome of earlier analysis runs by the fingerprint of their input, so that a
 * scheduled run with the same input can be matched to one. A completed run is kept in the single
 * row of ai_efficiency_state, beside the running savings counts; a run whose output was unreadable
 * is kept in an app setting. Both writers check the run's stored status in the database, so that
 * status must be recorded before they are called. Both lookups check it again, and answer nothing
 * for a trigger that is not scheduled.
 */
#include "secretary/efficiency.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/settings.hpp"
#include "util/time.hpp"

namespace qalo {

Json to_json(const EfficiencyStats& stats) {
    Json out = Json::object();
    out["reused_checks"] = stats.reused_checks;
    out["input_chars_saved"] = stats.input_chars_saved;
    out["last_checked_at"] = json_or_null(stats.last_checked_at);
    return out;
}

EfficiencyStats read_ai_efficiency_stats(Connection& connection) {
    // The row with id 1 must already exist: reading throws without it, and the updates below would
    // change nothing.
    Statement row =
        connection.query("SELECT reused_checks,input_chars_saved,last_checked_at FROM ai_efficiency_state WHERE id=1");
    if (!row.step()) throw DbError::no_row();
    return EfficiencyStats{row.get_int(0), row.get_int(1), row.get_opt_int(2)};
}

namespace {

constexpr std::string_view unreadable_input_key = "analysis_unreadable_input";  // "<run id> <print>"
constexpr std::int64_t unreadable_backoff_seconds = 86400;

// The same two trigger words that the scheduler puts in its analysis request.
bool scheduled(std::string_view trigger) { return trigger == "daily" || trigger == "interval"; }

}  // namespace

std::optional<std::int64_t> find_reusable_run(Connection& connection, std::string_view fingerprint,
                                              std::string_view trigger) {
    if (!scheduled(trigger)) return std::nullopt;
    // The join drops a remembered run that has since been deleted or is no longer completed.
    return connection.query_int(
        "SELECT s.run_id FROM ai_efficiency_state s JOIN analysis_runs r ON r.id=s.run_id "
        "WHERE s.id=1 AND s.fingerprint=?1 AND r.status='completed'",
        fingerprint);
}

// The sums are made in SQL, and the check time is stamped even when both amounts are zero.
void add_efficiency_counts(Connection& connection, std::int64_t reused_checks, std::int64_t input_chars_saved) {
    connection.execute(
        "UPDATE ai_efficiency_state SET reused_checks=reused_checks+?1,input_chars_saved=input_chars_saved+?2,"
        "last_checked_at=?3 WHERE id=1",
        reused_checks, input_chars_saved, unix_now());
}

void count_efficiency_reuse(Connection& connection, std::size_t snapshot_chars, std::size_t input_chars) {
    // The sizes are unsigned, so the comparison must come first: 5000 against 1200 saves 3800,
    // while 1200 against 5000 gives 0 instead of wrapping round.
    const std::int64_t saved =
        snapshot_chars > input_chars ? static_cast<std::int64_t>(snapshot_chars - input_chars) : 0;
    // Adds the saved characters and moves the check time; the count of reused checks stays as it
    // was.
    add_efficiency_counts(connection, 0, saved);
}

void store_analysis_fingerprint(Connection& connection, std::string_view fingerprint, std::int64_t run_id) {
    connection.execute(
        "UPDATE ai_efficiency_state SET fingerprint=?1,run_id=?2 WHERE id=1 AND "
        "EXISTS(SELECT 1 FROM analysis_runs WHERE id=?2 AND status='completed')",
        fingerprint, run_id);
}

void remember_unreadable_input(Connection& connection, std::string_view fingerprint, std::int64_t run_id) {
    // For a run that did not fail in this way, the setting keeps its earlier value.
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM analysis_runs WHERE id=?1 AND status='failed' AND "
                             "error_code='output_unreadable')",
                             run_id) != 1) {
        return;
    }
    // The run id comes first because its digits hold no space: run 42 with print "ab" is stored as
    // "42 ab", and the reader splits at the first space.
    set_app_setting(connection, unreadable_input_key, std::to_string(run_id) + " " + std::string(fingerprint));
}

std::optional<std::int64_t> find_unreadable_run(Connection& connection, std::string_view fingerprint,
                                                std::string_view trigger, std::int64_t now) {
    if (!scheduled(trigger)) return std::nullopt;
    const auto kept = get_app_setting(connection, unreadable_input_key);
    // A missing setting and one without a space both end as npos, and so as no match.
    const std::size_t space = kept ? kept->find(' ') : std::string::npos;
    if (space == std::string::npos || std::string_view(*kept).substr(space + 1) != fingerprint) return std::nullopt;
    std::int64_t run_id = 0;
    if (std::from_chars(kept->data(), kept->data() + space, run_id).ec != std::errc()) return std::nullopt;
    // The failure holds for one day: with now at 1000000 the limit is 913600, so a run finished at
    // 913601 is still found and one finished at 913600 is not. A run without a finish time never
    // matches.
    return connection.query_int(
        "SELECT id FROM analysis_runs WHERE id=?1 AND status='failed' AND error_code='output_unreadable' AND "
        "finished_at>?2",
        run_id, now - unreadable_backoff_seconds);
}

}  // namespace qalo
