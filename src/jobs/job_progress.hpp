#pragma once
#include <cstdint>
#include <optional>

#include "util/json.hpp"

namespace qalo {

// What a running job is busy with now (for its line in the task centre), held in
// memory while the job runs and never stored: a restart has no running jobs.
// The runner opens the scope on the job's thread; the body reports from that thread.
class JobProgressScope {
public:
    explicit JobProgressScope(std::int64_t job_id);
    ~JobProgressScope();  // the job's line goes with it
    JobProgressScope(const JobProgressScope&) = delete;
    JobProgressScope& operator=(const JobProgressScope&) = delete;

private:
    std::int64_t job_id_;
};

// Replaces the progress of the job this thread runs; nothing outside a job.
void report_job_progress(Json progress);
std::optional<Json> job_progress(std::int64_t job_id);

}  // namespace qalo
