#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "jobs/ai_jobs.hpp"
#include "jobs/job_request.hpp"
#include "util/clock.hpp"

namespace qalo {

class SharedConnection;
struct CommandContext;  // the shell's; a body receives it as a command does

// A kind's body: the job's result, or an exception whose text is the job's error.
using JobBody = Json (*)(CommandContext&, const JobRequest&);

struct JobSpec {
    JobKind kind;
    JobBody body;              // none yet: the kind is refused at admission
    std::string_view missing;  // what the kind waits for, named in the refusal
};

// Admits jobs and runs each admitted one on a thread of its own, at most four at a
// time (the admission limit). Every job ends with exactly one finish and one
// finished signal, whatever its body does.
class JobRunner {
public:
    explicit JobRunner(SharedConnection& db);
    ~JobRunner();  // waits for the running tasks
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Binds the bodies, their context and the finished signal; once, before any start.
    void install(std::span<const JobSpec> table, CommandContext& context,
                 std::function<void(std::int64_t job_id)> on_finished);
    void use_clock(Clock& clock) { clock_ = &clock; }

    bool can_run(JobKind kind) const;

    // Admits the request and starts its task when a new row was written; an equal
    // running job is returned as it is. `also` joins the admission transaction.
    // Refusals are CommandError with their text; a kind without a body writes nothing.
    AiJob start(const JobRequest& request, const AdmissionStep& also = {});

    // Starts the task of a job admitted elsewhere (its row is running).
    void spawn(JobRequest request, std::int64_t job_id);

    // Blocks until no task runs.
    void wait_idle();

private:
    void run_task(const JobRequest& request, std::int64_t job_id);
    JobOutcome run_body(const JobRequest& request);
    void record(std::int64_t job_id, const JobOutcome& outcome);

    SharedConnection& db_;
    SystemClock system_clock_;
    Clock* clock_ = &system_clock_;
    std::array<const JobSpec*, job_kind_count> specs_{};
    CommandContext* context_ = nullptr;
    std::function<void(std::int64_t)> on_finished_;

    std::mutex tasks_mutex_;
    std::condition_variable tasks_done_;
    int running_tasks_ = 0;
};

}  // namespace qalo
