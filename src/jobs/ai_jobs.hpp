#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/coded_error.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;
class Statement;

inline constexpr std::size_t max_job_args_bytes = 100'000;
inline constexpr std::int64_t max_running_jobs = 4;
inline constexpr std::size_t max_job_error_chars = 1'000;
inline constexpr const char* job_args_too_long = "后台任务输入过长";
inline constexpr const char* job_limit_reached = "已有 4 个后台任务，请等待其中一个完成";

// One row of `ai_jobs` without its request key. The JSON texts stay text until
// the record is written out, so no parsing happens under the database lock.
struct AiJob {
    std::int64_t id = 0;
    std::string command;
    std::string args_json;
    std::string status;  // running, completed, failed, interrupted
    std::optional<std::string> result_json;
    std::optional<std::string> error;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> error_code;    // a failure with a code of its condition
    std::optional<std::string> error_params;  // its values, a JSON object
};

// id, command, args, status, result, error, created_at, finished_at, and for a coded
// failure "failure": {code, params, text}; a stored text that no longer parses shows as null.
Json to_json(const AiJob& job);
AiJob ai_job_from_row(const Statement& row);

struct AdmittedJob {
    AiJob job;
    bool created = false;  // false: an equal job was already running
};

// Admission inside the caller's write transaction: size limit, the equal running
// job, the limit of running jobs, pruning of finished rows, the insert. Refusals are
// Refusal with the fixed texts; nothing is written before them.
AdmittedJob begin_ai_job(Connection& connection, std::string_view command, const Json& args, std::int64_t now);

// Runs inside the admission transaction after the job was admitted (new or equal).
using AdmissionStep = std::function<void(Connection&, const AdmittedJob&)>;

// begin_ai_job and `also` in one BEGIN IMMEDIATE transaction; all or nothing.
AdmittedJob start_ai_job(Connection& connection, std::string_view command, const Json& args, std::int64_t now,
                         const AdmissionStep& also = {});

// A success value, or a failure.
using JobOutcome = std::variant<Json, UserFailure>;

// Finishes a job that is still running; the number of rows changed (0 otherwise).
int finish_ai_job(Connection& connection, std::int64_t id, const JobOutcome& outcome, std::int64_t now);

// The no-rows database error when the id does not exist.
AiJob get_ai_job(Connection& connection, std::int64_t id);
inline constexpr std::int64_t listed_jobs_limit = 60;
// Running jobs first, then newest; at most `limit` (clamped to 1..60). With a command,
// only that command's jobs: a view finds its latest job however many others came after.
std::vector<AiJob> query_ai_jobs(Connection& connection, std::int64_t limit = listed_jobs_limit,
                                 const std::optional<std::string>& command = std::nullopt);

}  // namespace qalo
