/*
 * Turns due schedule slots into started jobs, one pass per tick. A tick resolves the data
 * directory, checks that this device is the primary one, then reads the clock once, so the
 * analysis and the report are judged against the same local time. Both go through one template,
 * which takes callbacks to read what is due, build the request and stamp the slot; the due value
 * found by the first is handed to the other two. The flags kept between ticks hold back repeated
 * messages and do not decide what runs.
 */
#include "scheduler/scheduler_service.hpp"

#include <nlohmann/json.hpp>

#include "db/shared_connection.hpp"
#include "jobs/runner.hpp"
#include "scheduler/due_checks.hpp"
#include "util/log.hpp"

namespace qalo {
namespace {

JobRequest scheduled_request(std::string_view command, Json args) {
    return parse_job_request(Json{{"command", command}, {"args", std::move(args)}});
}

}  // namespace

void SchedulerService::run(std::stop_token stop) {
    run_every(stop, period_, [this] { tick(); });
}

void SchedulerService::tick() {
    std::filesystem::path data_dir;
    try {
        // An unset hook gives an empty path, which is not a failure: the tick goes on with it.
        data_dir = hooks_.data_dir ? hooks_.data_dir() : std::filesystem::path();
        // Arms the log line again, so a later failure after a good tick is logged anew.
        data_dir_failed_ = false;
    } catch (const std::exception&) {
        // Said once; the next tick tries again.
        if (!data_dir_failed_) log_line("[scheduler] User data path must be validated at startup");
        data_dir_failed_ = true;
        return;
    }
    try {
        // With no hook set, the device counts as primary and the tick goes on.
        if (hooks_.is_ai_primary_device && !hooks_.is_ai_primary_device(data_dir)) return;
    } catch (const std::exception&) {
        return;  // cannot tell: not the primary device
    }
    const LocalDateTime now = local_date_time(clock_.now());
    start_due_analysis(now);
    start_due_report(now);
}

// Reads what is due; admits its job and stamps the slot in one transaction.
// A refused start stays due (its slot is stamped only on admission) and is told once.
struct RefusedStart {
    const char* log;
    const char* title;
    // Refers to the service's own flag, since this struct is a temporary made anew for each call.
    bool& told;
    const std::function<void(const std::string&, const std::string&)>& tell;
};

template <typename Due, typename DueNow, typename Request, typename Stamp>
void start_when_due(SharedConnection& db, JobRunner& jobs, JobKind kind, DueNow&& due_now, Request&& request,
                    Stamp&& stamp, const RefusedStart& refusal) {
    // Leaves before any read: the slot stays unstamped and no refusal is told.
    if (!jobs.can_run(kind)) return;
    std::optional<Due> due;
    try {
        due = db.with_db(due_now);
    } catch (const std::exception&) {
        return;
    }
    if (!due) return;
    try {
        // The request is built inside the try, so a failure to build it is handled as a refused
        // start too.
        jobs.start(request(*due), [&](Connection& c, const AdmittedJob&) { stamp(c, *due); });
        refusal.told = false;
    } catch (const std::exception& e) {
        // Logged at each refused tick; the flag below holds back the user's notice alone.
        log_line(refusal.log);
        if (refusal.told || !refusal.tell) return;
        // Set before the call, so a notice that throws also counts as told.
        refusal.told = true;
        try {
            refusal.tell(refusal.title, e.what());
        } catch (const std::exception&) {
            // No way to show it now: the start is tried again at the next tick all the same.
        }
    }
}

void SchedulerService::start_due_analysis(const LocalDateTime& now) {
    start_when_due<DueAnalysis>(
        db_, jobs_, JobKind::RunAnalysisNow,
        [&](Connection& c) -> std::optional<DueAnalysis> {
            const auto schedule = get_analysis_schedule_state(c);
            return schedule ? due_analysis_kind(*schedule, now) : std::nullopt;
        },
        [](DueAnalysis due) {
            return scheduled_request("run_analysis_now",
                                     Json{{"trigger", due == DueAnalysis::Daily ? "daily" : "interval"}});
        },
        [&](Connection& c, DueAnalysis due) {
            // Reads the schedule again through the admission's connection, so the marks go onto
            // the row as it stands then, not onto the copy the due check saw.
            if (auto schedule = get_analysis_schedule_state(c)) {
                mark_analysis_ran(*schedule, due == DueAnalysis::Daily, now);
                save_analysis_schedule_marks(c, *schedule);
            }
        },
        RefusedStart{"[scheduler] scheduled analysis failed", "定时秘书分析未能开始，将在下一分钟重试",
                analysis_refusal_told_, hooks_.refused});
}

void SchedulerService::start_due_report(const LocalDateTime& now) {
    start_when_due<DueReport>(
        db_, jobs_, JobKind::GenerateReport,
        [&](Connection& c) -> std::optional<DueReport> {
            const auto schedule = get_report_schedule_state(c);
            return schedule ? due_report(*schedule, now) : std::nullopt;
        },
        [](const DueReport& due) {
            // The job gets the kind and the bounds; period_key stays behind with the value used
            // for stamping.
            return scheduled_request(
                "generate_report",
                Json{{"kind", due.kind}, {"periodStart", due.period_start}, {"periodEnd", due.period_end}});
        },
        [](Connection& c, const DueReport& due) {
            if (auto schedule = get_report_schedule_state(c)) {
                mark_report_ran(*schedule, due);
                save_report_schedule_marks(c, *schedule);
            }
        },
        RefusedStart{"[scheduler] scheduled report failed", "定时周期报告未能开始，将在下一分钟重试",
                report_refusal_told_, hooks_.refused});
}

}  // namespace qalo
