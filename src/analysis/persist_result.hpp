#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Turning one model answer into durable state: the raw answer first (kept whatever
// happens later), then in one write transaction the round tickets tested, the accepted
// proposals queued with their scopes, the run finished and its rounds closed.
namespace qalo {

class Clock;
class Connection;
class ProposalEvidence;
struct AnalysisSnapshot;
struct ProposalContract;
struct ValidatedAnswer;

struct RunError {
    std::string code;
    std::string message;
};

// Ends a run that is still running: status, summary, error (code and message together,
// the message cut to 300 characters) and `finished_at`. A run that already ended keeps
// its outcome, so a late writer cannot turn a failed run into a completed one; false then.
bool update_analysis_run_status(Connection& connection, std::int64_t run_id, std::string_view status,
                                const std::optional<std::string>& summary, const std::optional<RunError>& error,
                                Clock& clock);

// The run's period, model, source counts and snapshot hash, once the route is known.
void update_analysis_run_inputs(Connection& connection, std::int64_t run_id,
                                std::optional<std::int64_t> provider_model_id, const AnalysisSnapshot& snapshot);

// Saves one accepted proposal of the run; its id, or none when it was skipped (a closed
// duplicate, a record of that title already there, or the pending copy of an earlier run).
std::optional<std::int64_t> save_run_proposals(Connection& connection, std::int64_t run_id,
                                               const ProposalContract& proposal, const std::string& dedupe_key,
                                               Clock& clock);

// An answer with nothing readable in it fails its run with this code and message.
inline constexpr std::string_view unreadable_output_code = "output_unreadable";
inline constexpr std::string_view unreadable_output_text =
    "回答已保留，但其中没有可读取的建议；本轮未计入，可以重试本次分析。";

// The number of proposals saved for the run. Throws CommandError with the texts of a
// failed output insert, an answer with nothing readable (the run then failed with
// "output_unreadable", its rounds freed) or a failed queue write (the run then
// "proposal_write_failed"), DbError for any other database failure.
std::int64_t persist_analysis_result(Connection& connection, std::int64_t run_id, const AnalysisSnapshot& snapshot,
                                     std::string_view answer, Clock& clock);

// The same with the answer already validated, so that validation can run before the
// shared connection is locked.
std::int64_t persist_validated_result(Connection& connection, std::int64_t run_id, const AnalysisSnapshot& snapshot,
                                      std::string_view answer, ValidatedAnswer validated, Clock& clock);

}  // namespace qalo
