#pragma once
#include <cstdint>
#include <optional>
#include <string>

// One weekly or monthly report from kind and period to a stored row: every attempt
// leaves a row, completed or failed with a code. Blocking; the database is held only
// for each step, never during the model call.
namespace qalo {

class CredentialStore;
class SharedConnection;

struct ReportRequest {
    std::string kind;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
};

// The kind checked and the period settled from the defaults (the last seven days, the
// previous local month); each bound given replaces its default. Throws CommandError.
ReportRequest prepare_report_generation(const std::string& kind, std::optional<std::int64_t> period_start,
                                        std::optional<std::int64_t> period_end, std::int64_t now);

// The kind and period of a stored report, whatever its status. Throws CommandError.
ReportRequest retry_report_generation(SharedConnection& db, std::int64_t report_id);

// The id of the completed row; throws CommandError with "报告 #{id} 生成失败：{message}"
// once the row exists, or with the insert's own text before.
std::int64_t run_report_generation(SharedConnection& db, CredentialStore& store, const ReportRequest& request);

}  // namespace qalo
