#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

// The rows of `reports`: a report is born running and ends once, completed (with its
// text, structured findings and evidence) or failed (with a code and message).
namespace qalo {

class Connection;

struct Report {
    std::int64_t id = 0;
    std::string kind;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    std::string status;
    std::optional<std::int64_t> provider_model_id;
    std::optional<std::string> content;
    std::optional<std::string> snapshot_hash;
    std::string source_counts_json = "{}";
    std::string source_report_ids_json = "[]";
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::string retention_state = "kept";
    std::optional<std::int64_t> generated_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> structured_json;
    std::optional<std::string> evidence_json;
};

Json to_json(const Report& report);

// What completion stores beside the status.
struct ReportCompletion {
    std::int64_t provider_model_id = 0;
    std::string content;
    Json structured;
    Json evidence;
    std::string snapshot_hash;
    std::string source_counts_json = "{}";
    std::string source_report_ids_json = "[]";
};

Report create_running_report(Connection& c, std::string_view kind, std::int64_t period_start, std::int64_t period_end);

// The source keys ("task:12") of the evidence's sources that are deleted or can no
// longer be located, in order, each once.
std::vector<std::string> unavailable_report_sources(Connection& c, const Json& evidence);

// Refuses a source that is deleted or unavailable; then completes the running row and
// stores the structured output and the refreshed evidence, all in one transaction.
Report complete_report_with_evidence(Connection& c, std::int64_t id, const ReportCompletion& completion);

// The message is cut to 500 characters.
Report fail_report(Connection& c, std::int64_t id, std::string_view code, std::string_view message);
void mark_report_kept(Connection& c, std::int64_t id);

// The finished weekly rows a clear would remove, and the token that names exactly them.
struct ReportHistoryPreview {
    std::int64_t count = 0;
    std::string token;
};
ReportHistoryPreview preview_report_history(Connection& c, std::string_view kind);
// Deletes only when the token still names the rows the user was shown.
std::int64_t delete_report_history(Connection& c, std::string_view kind, std::string_view token);

// Newest first; limit 0 reads 1, at most 200.
std::vector<Report> query_reports(Connection& c, const std::optional<std::string>& kind, std::uint32_t limit);
std::optional<Report> get_report(Connection& c, std::int64_t id);
// Completed weekly rows overlapping the period that cite no deleted source, oldest first.
std::vector<Report> query_weekly_source_reports(Connection& c, std::int64_t period_start, std::int64_t period_end,
                                                std::uint32_t limit);

// Each source's location as it is now; a remote-only location stays, a deleted
// source is never available.
void refresh_evidence_sources(Connection& c, Json& evidence);
void refresh_report_evidence(Connection& c, Report& report);

}  // namespace qalo
