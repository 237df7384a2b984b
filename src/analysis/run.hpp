#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// The two analysis runs, the same body for the asynchronous commands and the job
// runner. Each database step is one closure on the shared connection; the folder scan
// and the snapshot use a connection of their own, and nothing is locked across them
// or the model call. Each throws CommandError with the text the caller shows.
namespace qalo {

class CredentialStore;
class SharedConnection;

// The run made for a request, and the run whose answer stands for it: the same run
// but after a reuse, where the answer is the earlier run's and the run made says so.
struct AnalysisRunIds {
    std::int64_t run_id = 0;
    std::int64_t answer_run_id = 0;
};

// The whole workbench, or the round scope of one inbox item. A scheduled run whose
// complete input is unchanged takes the earlier run's answer without a model call.
// `retry_of` names the failed run a retry answers for.
AnalysisRunIds run_global_analysis(SharedConnection& db, CredentialStore& store, std::string_view trigger,
                                 std::optional<std::int64_t> inbox_id,
                                 std::optional<std::int64_t> retry_of = std::nullopt);

// The project organisation of a folder, a work, or a work inside a folder; never reuses.
std::int64_t run_workspace_work_draft(SharedConnection& db, CredentialStore& store,
                                      std::optional<std::int64_t> workspace_id, std::optional<std::int64_t> work_id,
                                      std::string_view trigger, std::optional<std::int64_t> retry_of = std::nullopt);

// A new run, trigger "retry", over the stored scope of a failed run; a run already
// retried is refused, so one failure never pays for two answers.
std::int64_t retry_analysis_run(SharedConnection& db, CredentialStore& store, std::int64_t run_id);

}  // namespace qalo
