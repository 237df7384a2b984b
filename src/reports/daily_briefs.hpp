#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/snapshot.hpp"
#include "util/json.hpp"

// The table `daily_briefs`: one row per generated brief; the current brief of a date is
// its newest row that is not 'superseded'. Generation only inserts.
namespace qalo {

class Connection;

struct DailyBrief {
    std::int64_t id = 0;
    std::string brief_date;
    std::int64_t generated_at = 0;
    std::optional<std::string> provider_id;
    std::string content;
    std::optional<std::string> source_snapshot_hash;
    std::optional<std::int64_t> period_start;
    std::optional<std::int64_t> period_end;
    std::optional<std::string> locale;
    std::optional<std::string> source_snapshot_json;
    bool ai_used = false;
    std::optional<std::string> warning;
    std::string retention_state;
    std::optional<std::int64_t> analysis_run_id;
    std::optional<std::int64_t> superseded_at;
};

Json to_json(const DailyBrief& brief);

// What a generation returns: the stored (or reused) row and what the card shows beside it.
struct BriefResult {
    DailyBrief brief;
    std::string content;
    SourceCounts source_counts;
    std::vector<BriefFact> source_preview;
    bool ai_used = false;
    std::optional<std::string> warning;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    std::string locale;
};

Json to_json(const BriefResult& result);

struct DailyBriefFields {
    std::string brief_date;
    std::optional<std::string> provider_id;
    std::string content;
    std::optional<std::string> source_snapshot_hash;
    std::optional<std::int64_t> period_start;
    std::optional<std::int64_t> period_end;
    std::optional<std::string> locale;
    std::optional<std::string> source_snapshot_json;
    bool ai_used = false;
    std::optional<std::string> warning;
};

std::optional<DailyBrief> latest_brief_for_date(Connection& connection, const std::string& date);
std::optional<DailyBrief> get_daily_brief(Connection& connection, std::int64_t id);
// Every date and state, newest first.
std::vector<DailyBrief> query_daily_briefs(Connection& connection, std::uint32_t limit);
// Inserts a 'kept' row and reads it back; throws DbError.
DailyBrief insert_daily_brief(Connection& connection, const DailyBriefFields& row);
// Makes the row 'kept' again; not found is DbError "daily_brief".
void keep_daily_brief(Connection& connection, std::int64_t id);

// 20 without a limit, then within 1 to 50.
std::uint32_t brief_list_limit(std::optional<std::uint32_t> limit);

}  // namespace qalo
