#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/snapshot.hpp"

// What a weekly or monthly report is written from: the period's evidence snapshot,
// its change records, the project catalog and (monthly) the earlier weekly reports.
namespace qalo {

class Connection;
struct ModelRequest;

inline constexpr std::string_view report_contract_version = "report-spec-v2";

struct WeeklyReportRef {
    std::int64_t report_id = 0;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    std::string content;  // the first 20,000 characters
};

struct ReportInput {
    std::string kind;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    AnalysisSnapshot analysis;
    std::vector<WeeklyReportRef> weekly_reports;
    std::vector<Json> period_changes;   // keys in byte order
    std::vector<Json> project_catalog;  // {id, status, title}
    Json source_counts;
    std::string snapshot_hash;
};

Json to_json(const WeeklyReportRef& ref);
Json to_json(const ReportInput& input);

// Only reads. Throws DbError ("invalid report period or kind" and the local-date texts).
ReportInput collect_report_inputs(Connection& c, std::string_view kind, std::int64_t period_start,
                                  std::int64_t period_end, const std::string& locale);

// Throws CommandError("unknown report kind").
std::string build_report_system_prompt(std::string_view kind, std::string_view locale);
ModelRequest build_report_request(const std::string& model, const ReportInput& input);

}  // namespace qalo
