#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "util/clock.hpp"
#include "util/local_time.hpp"
#include "util/service.hpp"

namespace qalo {

class JobRunner;
class SharedConnection;

// Every 60 seconds, on the device that runs scheduled AI work: starts the due
// analysis and the due report as ordinary jobs. A slot is marked as run in the
// admission transaction of its job, so a refused start is tried again next tick.
class SchedulerService : public Service {
public:
    struct Hooks {
        std::function<std::filesystem::path()> data_dir;  // throws when it cannot be resolved
        std::function<bool(const std::filesystem::path&)> is_ai_primary_device;
        // Tells the user that a due start was refused (title, reason); said once until a
        // start of that kind is admitted again.
        std::function<void(const std::string&, const std::string&)> refused;
    };

    SchedulerService(SharedConnection& db, JobRunner& jobs, Clock& clock, Hooks hooks,
                     std::chrono::milliseconds period = std::chrono::seconds(60))
        : db_(db), jobs_(jobs), clock_(clock), hooks_(std::move(hooks)), period_(period) {}

    std::string_view name() const override { return "scheduler"; }
    void run(std::stop_token stop) override;
    void tick();

private:
    void start_due_analysis(const LocalDateTime& now);
    void start_due_report(const LocalDateTime& now);

    SharedConnection& db_;
    JobRunner& jobs_;
    Clock& clock_;
    Hooks hooks_;
    std::chrono::milliseconds period_;
    bool data_dir_failed_ = false;
    bool analysis_refusal_told_ = false;
    bool report_refusal_told_ = false;
};

}  // namespace qalo
