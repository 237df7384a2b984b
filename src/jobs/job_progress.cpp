#include "jobs/job_progress.hpp"

#include <map>
#include <mutex>

namespace qalo {
namespace {

thread_local std::int64_t current_job = 0;

struct Lines {
    std::mutex mutex;
    std::map<std::int64_t, Json> by_job;
};

Lines& lines() {
    static Lines instance;
    return instance;
}

}  // namespace

JobProgressScope::JobProgressScope(std::int64_t job_id) : job_id_(job_id) { current_job = job_id; }

JobProgressScope::~JobProgressScope() {
    current_job = 0;
    Lines& l = lines();
    const std::lock_guard lock(l.mutex);
    l.by_job.erase(job_id_);
}

void report_job_progress(Json progress) {
    if (current_job == 0) return;
    Lines& l = lines();
    const std::lock_guard lock(l.mutex);
    l.by_job[current_job] = std::move(progress);
}

std::optional<Json> job_progress(std::int64_t job_id) {
    Lines& l = lines();
    const std::lock_guard lock(l.mutex);
    const auto found = l.by_job.find(job_id);
    if (found == l.by_job.end()) return std::nullopt;
    return found->second;
}

}  // namespace qalo
