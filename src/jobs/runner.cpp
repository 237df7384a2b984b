#include "jobs/runner.hpp"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/shared_connection.hpp"
#include "jobs/job_progress.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/user_message.hpp"

namespace qalo {
namespace {

constexpr const char* abnormal_end = "后台任务异常结束";

std::size_t index_of(JobKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

JobRunner::JobRunner(SharedConnection& db) : db_(db) {}

JobRunner::~JobRunner() { wait_idle(); }

void JobRunner::install(std::span<const JobSpec> table, CommandContext& context,
                        std::function<void(std::int64_t)> on_finished) {
    for (const JobSpec& spec : table) specs_[index_of(spec.kind)] = &spec;
    context_ = &context;
    on_finished_ = std::move(on_finished);
}

bool JobRunner::can_run(JobKind kind) const {
    const JobSpec* spec = specs_[index_of(kind)];
    return spec != nullptr && spec->body != nullptr && context_ != nullptr;
}

AiJob JobRunner::start(const JobRequest& request, const AdmissionStep& also) {
    if (!can_run(request.kind)) {
        const JobSpec* spec = specs_[index_of(request.kind)];
        const std::string_view missing = spec != nullptr ? spec->missing : std::string_view("任务主体");
        throw CommandError(fmt::format("后台任务 {} 暂不可用：{}尚未接入", job_kind_name(request.kind), missing));
    }
    const Json value = job_request_to_value(request);
    const std::string command = value.at("command").get<std::string>();
    const std::int64_t now = clock_->now();
    const AdmittedJob admitted = run_db(
        db_, [&](Connection& c) { return start_ai_job(c, command, value.at("args"), now, also); });
    if (admitted.created) spawn(request, admitted.job.id);
    return admitted.job;
}

void JobRunner::spawn(JobRequest request, std::int64_t job_id) {
    {
        std::lock_guard lock(tasks_mutex_);
        ++running_tasks_;
    }
    std::thread([this, request = std::move(request), job_id] {
        run_task(request, job_id);
        std::lock_guard lock(tasks_mutex_);
        --running_tasks_;
        tasks_done_.notify_all();
    }).detach();
}

void JobRunner::wait_idle() {
    std::unique_lock lock(tasks_mutex_);
    tasks_done_.wait(lock, [&] { return running_tasks_ == 0; });
}

void JobRunner::run_task(const JobRequest& request, std::int64_t job_id) {
    JobOutcome outcome = [&] {
        const JobProgressScope progress(job_id);
        return run_body(request);
    }();
    record(job_id, outcome);
    if (on_finished_) {
        try {
            on_finished_(job_id);
        } catch (const std::exception&) {
            // Nobody may be listening; the row holds the outcome.
        }
    }
    // A body may have built a snapshot or a corpus of many megabytes: give it back,
    // after the front end has heard (trimming a large heap takes milliseconds).
    release_free_memory();
}

JobOutcome JobRunner::run_body(const JobRequest& request) {
    try {
        if (!can_run(request.kind)) return UserFailure{{}, {}, abnormal_end};
        return specs_[index_of(request.kind)]->body(*context_, request);
    } catch (const std::exception& e) {
        // The job line shows this text; a database's or the system's own words go to the log.
        return user_failure(e, "jobs");
    } catch (...) {
        return UserFailure{{}, {}, abnormal_end};
    }
}

void JobRunner::record(std::int64_t job_id, const JobOutcome& outcome) {
    try {
        db_.with_db([&](Connection& c) { finish_ai_job(c, job_id, outcome, clock_->now()); });
        return;
    } catch (const DbNotInitialized&) {
        return;  // no database: start-up recovery ends the row at the next start
    } catch (const std::exception& e) {
        if (std::holds_alternative<UserFailure>(outcome)) {
            log_line(std::string("[jobs] finishing a job failed: ") + e.what());
            return;
        }
        // A result that cannot be stored still frees the slot, as a failure.
        try {
            db_.with_db([&](Connection& c) { finish_ai_job(c, job_id, user_failure(e, "jobs"), clock_->now()); });
        } catch (const std::exception& again) {
            log_line(std::string("[jobs] finishing a job failed: ") + again.what());
        }
    }
}

}  // namespace qalo
