#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

// The single row of `ai_efficiency_state`: the input fingerprint of the last completed
// global analysis and what reusing it and the compact evidence saved.
namespace qalo {

class Connection;

struct EfficiencyStats {
    std::int64_t reused_checks = 0;
    std::int64_t input_chars_saved = 0;
    std::optional<std::int64_t> last_checked_at;
};

// {"reused_checks", "input_chars_saved", "last_checked_at"}.
Json to_json(const EfficiencyStats& stats);

EfficiencyStats read_ai_efficiency_stats(Connection& connection);

// Only the scheduled triggers "daily" and "interval" may reuse; any other trigger gets
// none without a query. The recorded run must still be completed.
std::optional<std::int64_t> find_reusable_run(Connection& connection, std::string_view fingerprint,
                                              std::string_view trigger);

// Adds to both counters and stamps the check.
void add_efficiency_counts(Connection& connection, std::int64_t reused_checks, std::int64_t input_chars_saved);

// What the compact evidence saved against the full snapshot, never negative.
void count_efficiency_reuse(Connection& connection, std::size_t snapshot_chars, std::size_t input_chars);

// Taken only for a run that ended completed.
void store_analysis_fingerprint(Connection& connection, std::string_view fingerprint, std::int64_t run_id);

// A vendor that answers prose keeps doing so for the same input: the print of a run that
// failed "output_unreadable" is kept apart (never reused as an answer), and a scheduled
// trigger with the same print within a day of that run gets the run back, so it does not
// ask again. Any other trigger, another print or an older failure gets none.
void remember_unreadable_input(Connection& connection, std::string_view fingerprint, std::int64_t run_id);
std::optional<std::int64_t> find_unreadable_run(Connection& connection, std::string_view fingerprint,
                                                std::string_view trigger, std::int64_t now);

}  // namespace qalo
