#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/request_scope.hpp"
#include "util/json.hpp"

// The rows of `analysis_runs` with their requests: creation, the status writers, the
// stale-run rule and the request a retry starts from.
namespace qalo {

class Clock;
class Connection;
struct RoundTicket;

struct AnalysisRun {
    std::int64_t id = 0;
    std::string trigger;
    std::string status;
    std::optional<std::int64_t> period_start;
    std::optional<std::int64_t> period_end;
    std::optional<std::int64_t> provider_model_id;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> source_counts_json;
    std::optional<std::string> snapshot_hash;
    std::optional<std::string> summary;
    std::optional<std::int64_t> brief_id;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::int64_t created_at = 0;
    // The run that retried this one, when there is one.
    std::optional<std::int64_t> retried_by;
};

// The fifteen members in column order, then `retried_by`.
Json to_json(const AnalysisRun& run);

inline constexpr std::string_view waiting_for_user_summary = "秘书正在等待您处理已有建议或推进事项；本次未调用模型。";
inline constexpr std::string_view reused_summary = "已核查，无新变化；沿用已有建议";
inline constexpr std::string_view unreadable_backoff_summary =
    "上次的回答无法读取，此后资料没有变化；本次定时分析未调用模型，手动分析会重新询问。";

std::optional<AnalysisRun> get_analysis_run(Connection& connection, std::int64_t id);

// The row alone, in the caller's transaction.
AnalysisRun insert_analysis_run(Connection& connection, std::string_view trigger, std::optional<std::int64_t> period_start,
                                std::optional<std::int64_t> period_end);

// Refusals are of type Refusal, with the user's text.
void validate_analysis_scope(Connection& connection, const AnalysisRequestScope& scope);

// The run and its request in one BEGIN IMMEDIATE transaction, or neither. A retry names
// the run it retries, which is refused when another retry already answers for it.
AnalysisRun create_analysis_run_with_request(Connection& connection, std::string_view trigger,
                                             std::optional<std::int64_t> period_start,
                                             std::optional<std::int64_t> period_end, const AnalysisRequestScope& scope,
                                             std::optional<std::int64_t> retry_of = std::nullopt);

// The scope of a failed run not retried yet, checked again, for its retry.
AnalysisRequestScope get_analysis_run_request(Connection& connection, std::int64_t run_id);

// Fails a running run and frees the rounds it holds, so its scopes are ready again at
// once instead of after the round hold; the rounds are freed even when the run had
// ended meanwhile.
bool fail_analysis_run(Connection& connection, std::int64_t run_id, std::string_view code, std::string_view message,
                       Clock& clock);

// Closes a run whose input equals that of an earlier completed run, whose answer then
// stands for it: "reused" with the reuse summary, and its rounds settle as that answer
// had settled them, so the user can complete them again. A ticket gone stale meanwhile
// only frees them. False when the run had already ended.
bool close_reused_analysis_run(Connection& connection, std::int64_t run_id, const std::vector<RoundTicket>& tickets,
                               Clock& clock);

// Closes a scheduled run that does not ask again after an unreadable answer to the same
// input: "reused" with the back-off summary; its rounds are freed, not settled, since
// nothing was analysed. False when the run had already ended.
bool close_backed_off_analysis_run(Connection& connection, std::int64_t run_id, Clock& clock);

// The stale-run rule: a run of this device still running after the round hold is shown
// as interrupted; the repair is written without waiting behind another writer, and
// when it cannot be written now the next listing writes it. Newest first; the limit
// (50 when none) is kept within 1..200.
std::vector<AnalysisRun> query_analysis_runs(Connection& connection, std::optional<std::uint64_t> limit,
                                             std::int64_t now);

// The stored answer of a run with its warnings and the run's status, or null.
Json get_analysis_output(Connection& connection, std::int64_t run_id);

}  // namespace qalo
