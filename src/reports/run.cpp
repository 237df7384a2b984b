/*
 * Settles which period a report covers and runs its generation from an inserted row to a stored
 * result. Preparing or retrying yields just a request; run_report_generation then inserts the
 * running row, collects the input, resolves route and key, calls the model and stores the checked
 * answer. Once the row exists, the handled failures leave through one lambda that masks the key,
 * marks the row failed and builds the error to throw. Sources may vanish during the model call, so
 * they are checked again in the transaction that completes the row.
 */
#include "reports/run.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/error.hpp"
#include "ai/model_call.hpp"
#include "ai/routes.hpp"
#include "db/shared_connection.hpp"
#include "reports/contract.hpp"
#include "reports/inputs.hpp"
#include "reports/periods.hpp"
#include "reports/report_store.hpp"
#include "util/coded_error.hpp"
#include "util/user_message.hpp"

namespace qalo {
namespace {

constexpr std::int64_t week_seconds = 604'800;

// A step's failure: its code and full message.
struct Failure {
    std::string code;
    std::string message;
};

// Wraps steps that have no report row to mark as failed; run_report_generation calls with_db
// directly once its row exists.
template <typename F>
auto db_step(SharedConnection& db, F&& step) {
    return as_command_errors([&] { return db.with_db(std::forward<F>(step)); });
}

std::string without_key(std::string text, const std::string& key) {
    // This also covers the empty key in force until the credential is read: find matches an empty
    // string everywhere, so the loop below would never end.
    if (key.size() < 4) return text;
    // The replacement is shorter than any key that gets here, so the text shrinks on each pass and
    // the loop ends even if the key itself contains asterisks.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), "***");
    }
    return text;
}

// Findings whose cited record was deleted during the model call go; the others stay.
RenderedReport without_lost_sources(RenderedReport rendered, const ReportInput& input,
                                    const std::vector<std::string>& lost) {
    const auto is_lost = [&](const Json& entry) {
        const auto type = entry.find("source_type");
        const auto id = entry.find("entity_id");
        // Must build the same text as unavailable_report_sources, including the empty type and the
        // id 0 for missing fields, or a lost source would not be recognised.
        const std::string key = fmt::format("{}:{}", type != entry.end() && type->is_string() ? type->get<std::string>() : "",
                                            id != entry.end() && id->is_number_integer() ? id->get<std::int64_t>() : 0);
        return std::find(lost.begin(), lost.end(), key) != lost.end();
    };
    std::vector<AcceptedFinding> kept;
    for (AcceptedFinding& a : rendered.findings) {
        bool cites_lost = false;
        // One lost reference drops the whole finding, even if its other references still exist.
        for (const Json& entry : a.finding.evidence_refs) cites_lost = cites_lost || is_lost(entry);
        if (!cites_lost) kept.push_back(std::move(a));
    }
    // Taken before kept is moved away. Only elements were moved out of rendered.findings, so its
    // size is still the full count: five findings with two citing lost records give 2.
    const std::size_t dropped = rendered.findings.size() - kept.size();
    return render_report(std::move(kept), input, dropped);
}

// dump throws when a string holds invalid UTF-8; the fallback lets the report be stored without
// that detail.
std::string json_text_or(const Json& value, const char* fallback) {
    try {
        return value.dump();
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

ReportRequest prepare_report_generation(const std::string& kind, std::optional<std::int64_t> period_start,
                                        std::optional<std::int64_t> period_end, std::int64_t now) {
    ReportPeriod defaults;
    if (kind == "monthly") {
        // The default is worked out first, so a month that cannot be determined is refused even
        // when both bounds were given.
        const auto previous = previous_month_period(now);
        if (!previous) throw Refusal("reports.last_month_unknown", "无法计算上月起点");
        defaults = *previous;
    } else if (kind == "weekly") {
        const std::int64_t floor = std::numeric_limits<std::int64_t>::min();
        // Subtracting a week from a value near the minimum would overflow, so the start stops at
        // the floor. With now at 1,000,000 the start is 395,200.
        defaults = {now < floor + week_seconds ? floor : now - week_seconds, now};
    } else {
        throw Refusal("reports.kind_invalid", "报告类型无效");
    }
    // A single given bound is paired with the other default: for weekly with now at 1,000,000, an
    // end of 300,000 meets the start 395,200 and is refused below.
    ReportRequest request{kind, period_start.value_or(defaults.start), period_end.value_or(defaults.end)};
    if (request.period_start >= request.period_end) throw Refusal("reports.period_reversed", "报告结束时间必须晚于开始时间");
    return request;
}

// Writes nothing and leaves the old row as it is; running the returned request inserts a new row
// with its own id.
ReportRequest retry_report_generation(SharedConnection& db, std::int64_t report_id) {
    const Report report = db_step(db, [&](Connection& c) {
        auto found = get_report(c, report_id);
        if (!found) throw DbError::not_found("report");
        return std::move(*found);
    });
    return ReportRequest{report.kind, report.period_start, report.period_end};
}

std::int64_t run_report_generation(SharedConnection& db, CredentialStore& store, const ReportRequest& request) {
    const std::int64_t id = db_step(db, [&](Connection& c) {
        return create_running_report(c, request.kind, request.period_start, request.period_end).id;
    });
    // Everything but weekly can map to monthly, because create_running_report has already refused
    // other kinds.
    const std::string task_kind = request.kind == "weekly" ? "weekly_report" : "monthly_report";
    std::string key;
    // key is captured by reference, so a failure after the credential is read is masked with the
    // real key. The lambda returns the error, and the caller has to throw it.
    const auto fail = [&](const Failure& failure) -> CommandError {
        const std::string message = without_key(failure.message, key);
        try {
            db.with_db([&](Connection& c) { fail_report(c, id, failure.code, message); });
        } catch (const std::exception&) {
            // The row stays running; start-up recovery marks it interrupted.
        }
        return CommandError(Refusal("reports.generation_failed", fmt::format("报告 #{} 生成失败：{}", id, message),
                                    {{"report", std::to_string(id)}, {"detail", message}}));
    };

    ReportInput input;
    try {
        input = db.with_db([&](Connection& c) { return collect_report_inputs(c, request.kind, request.period_start,
                                                                             request.period_end, "zh-CN"); });
    } catch (const std::exception& e) {
        throw fail({"snapshot_failed", user_text_of(e)});
    }
    ResolvedTaskRoute route;
    try {
        route = resolve_task_route(db, task_kind);
    } catch (const std::exception& e) {
        throw fail({"route_unavailable", user_text_of(e)});
    }
    std::optional<std::string> stored;
    try {
        stored = task_api_key(&store, route);
    } catch (const AiError& e) {
        throw fail({"credential_failed", format_ai_error(e)});
    }
    if (!stored) throw fail({"missing_api_key", fmt::format("{} 模型未配置 API Key", task_kind)});
    // Must be set before the request is built and sent, since failure texts from there on might
    // repeat the key.
    key = std::move(*stored);
    ModelRequest model_request;
    try {
        model_request = build_report_request(route.model.model_id, input);
    } catch (const std::exception& e) {
        throw fail({"request_failed", user_text_of(e)});
    }
    auto answer = call_model_with_output_recovery(route.connection, route.model, key, model_request);
    if (auto* failure = std::get_if<std::string>(&answer)) {
        throw fail({"report_validation_or_provider_failed", *failure});
    }
    // raw points into answer, which has to stay unchanged until the fallback below has used the
    // text.
    const std::string& raw = std::get<ModelResponse>(answer).text;
    auto checked = validate_and_render_report(input, raw);
    // An answer that fails validation does not fail the report: the raw text and the refusal go to
    // the fallback, whose output is stored as completed.
    RenderedReport rendered = std::holds_alternative<RenderedReport>(checked)
                                  ? std::move(std::get<RenderedReport>(checked))
                                  : report_fallback_output(raw, std::get<Refusal>(checked));

    // Starting from an array makes a report without weekly inputs store "[]"; a default Json would
    // give "null".
    Json weekly_ids = Json::array();
    for (const WeeklyReportRef& w : input.weekly_reports) weekly_ids.push_back(w.report_id);
    ReportCompletion completion;
    completion.provider_model_id = route.model.id;
    completion.snapshot_hash = input.snapshot_hash;
    completion.source_counts_json = json_text_or(input.source_counts, "{}");
    completion.source_report_ids_json = json_text_or(weekly_ids, "[]");
    try {
        db.with_db([&](Connection& c) {
            // The write lock spans the source check and the completion, so no other connection can
            // delete a source between them. complete_report_with_evidence repeats the check and
            // refuses if the rendered evidence still cites a lost one.
            WriteTransaction transaction = begin_immediate(c);
            const std::vector<std::string> lost = unavailable_report_sources(c, rendered.evidence);
            if (!lost.empty()) rendered = without_lost_sources(std::move(rendered), input, lost);
            // Copied after the possible new rendering, so that text, structure and evidence
            // describe the same findings.
            completion.content = rendered.content;
            completion.structured = rendered.structured;
            completion.evidence = rendered.evidence;
            complete_report_with_evidence(c, id, completion);
            commit_transaction(transaction);
        });
    } catch (const std::exception& e) {
        throw fail({"source_changed_or_persist_failed", user_text_of(e)});
    }
    return id;
}

}  // namespace qalo
