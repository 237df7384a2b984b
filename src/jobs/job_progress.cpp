#include "jobs/job_progress.hpp"

#include "util/locked_map.hpp"

namespace qalo {
namespace {

thread_local std::int64_t current_job = 0;

LockedMap<std::int64_t, Json>& lines() {
    // Never destroyed: a background pass may still report while the program exits.
    static auto* instance = new LockedMap<std::int64_t, Json>;
    return *instance;
}

}  // namespace

JobProgressScope::JobProgressScope(std::int64_t job_id) : job_id_(job_id) { current_job = job_id; }

JobProgressScope::~JobProgressScope() {
    current_job = 0;
    lines().erase(job_id_);
}

void report_job_progress(Json progress) {
    if (current_job == 0) return;
    lines().put(current_job, std::move(progress));
}

std::optional<Json> job_progress(std::int64_t job_id) { return lines().find(job_id); }

}  // namespace qalo
