/*
 * Writes one date's daily brief, or hands back the stored one when nothing in the snapshot has
 * changed. After the period check, one database hold collects the snapshot, hashes it and looks
 * for a match; a second hold resolves the model route and a third inserts the new row. The text
 * begins as the local summary and is replaced only when a model answer passes the size, blank and
 * shape checks, so a handled failure still leaves readable content and a warning. The snapshot
 * taken in the first hold feeds the summary, the request, the hash and the stored row, so these
 * four agree.
 */
#include "reports/brief_generation.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/adapters.hpp"
#include "ai/error.hpp"
#include "ai/model_call.hpp"
#include "ai/routes.hpp"
#include "analysis/brief.hpp"
#include "analysis/brief_bullets.hpp"
#include "contracts/code_fence.hpp"
#include "contracts/model_output.hpp"
#include "contracts/prompt_header.hpp"
#include "db/shared_connection.hpp"
#include "reports/brief_snapshot.hpp"
#include "reports/brief_summary.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// 90 days of 86,400 seconds. A span of exactly this length passes, because the check refuses only
// what is greater.
constexpr std::int64_t max_period_seconds = 7'776'000;
// Shared by the four preview lists together, not granted to each.
constexpr std::size_t preview_cap = 30;

// credential and model_failed hold one {} and go through fmt; the other texts are assigned as they
// stand, so a {} added to one of them would be shown to the reader. The two tables fill the fields
// by position.
struct Notes {
    const char* no_route;
    const char* credential;
    const char* no_key;
    const char* model_failed;
    const char* blank;
    const char* not_a_brief;
};

constexpr Notes zh_notes{"尚未选择每日简报模型，当前展示完整本地摘要；可在“设置”中选择模型以启用 AI 增强分析。",
                         "凭据不可用，已使用本地摘要（{}）",
                         "未配置 API Key，已使用本地摘要",
                         "AI 不可用，已使用本地摘要（{}）",
                         "AI 返回为空，已使用本地摘要",
                         "AI 返回的不是简报，已使用本地摘要"};

constexpr Notes en_notes{
    "No daily brief model is selected. The complete local summary is shown; choose a model in Settings for "
    "AI-enhanced analysis.",
    "Credential unavailable; local summary used ({})",
    "No API key; local summary used",
    "AI unavailable; local summary used ({})",
    "AI returned empty content; local summary used",
    "AI returned something other than a brief; local summary used"};

// The match is exact: "en" or "en-GB" gets the Chinese notes.
const Notes& notes_for(std::string_view locale) { return locale == "en-US" ? en_notes : zh_notes; }

// snapshot and hash are filled on both paths; reuse is set only when the stored brief may stand in
// for a new one.
struct Prepared {
    BriefSnapshot snapshot;
    std::string hash;
    std::optional<DailyBrief> reuse;
};

Prepared collect_snapshot_or_reuse(Connection& c, const BriefRequest& r) {
    Prepared p{collect_brief_snapshot(c, r.date, r.period_start, r.period_end, r.today_start, r.today_end, r.locale),
               {}, std::nullopt};
    p.hash = hash_brief_snapshot(p.snapshot);
    // force skips the lookup altogether, so an unchanged snapshot then gives a second row with the
    // same hash.
    if (!r.force) {
        std::optional<DailyBrief> latest = latest_brief_for_date(c, r.date);
        // Only the single row from the lookup is compared. If the data changes and later changes
        // back, an earlier row with the same hash is not searched for and a new brief is written.
        if (latest && latest->source_snapshot_hash == p.hash) p.reuse = std::move(latest);
    }
    return p;
}

// Counts and preview should describe what the stored text was written from, so the stored snapshot
// is preferred. If it is absent or unreadable, the fresh counts stay and the preview is empty.
BriefResult reused_result(DailyBrief row, const BriefSnapshot& fresh, const BriefRequest& r) {
    BriefResult out;
    out.source_counts = fresh.source_counts;
    if (row.source_snapshot_json) {
        try {
            const BriefSnapshot stored = parse_brief_snapshot(*row.source_snapshot_json);
            out.source_counts = stored.source_counts;
            out.source_preview = brief_source_preview(stored);
        } catch (const std::exception&) {
            // An unreadable stored snapshot shows no sources, the row still stands.
        }
    }
    // These three are read before the row is moved into out.brief; after the move their values
    // could be gone.
    out.content = row.content;
    out.ai_used = row.ai_used;
    out.warning = row.warning;
    out.brief = std::move(row);
    out.period_start = r.period_start;
    out.period_end = r.period_end;
    out.locale = r.locale;
    return out;
}

// A failure text from the vendor may echo what it was sent; the key never reaches a note.
std::string without_key(std::string text, const std::string& key) {
    // An empty key would match at every position and the loop would never end, and a very short
    // one would cut up ordinary words.
    if (key.size() >= 4) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), "[redacted]");
        }
    }
    return redact_for_display(text);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// A brief is bullet text; an answer that is a JSON object or array (a secretary's
// proposals sent to the wrong task) would show as its raw text.
bool is_structured_output(std::string_view text) {
    // With exceptions switched off, text that is not JSON parses to a discarded value, which is
    // neither object nor array, so normal bullets give false. The fence is stripped first so that
    // fenced JSON is recognised too. A bare JSON string or number is let through.
    const Json value = Json::parse(strip_code_fence(text), nullptr, false);
    return value.is_object() || value.is_array();
}

// The defaults describe a purely local brief. provider_id changes once a route and a key are both
// at hand, ai_used only after the answer is accepted.
struct Written {
    std::string provider_id = "local";
    std::string content;
    bool ai_used = false;
    std::optional<std::string> warning;
};

// The content and note of a new brief; the local summary unless the model answers.
Written write_brief(SharedConnection& db, CredentialStore& store, const BriefSnapshot& snapshot) {
    const Notes& notes = notes_for(snapshot.locale);
    Written out;
    // Built before anything can fail, so every early return below already carries content.
    out.content = build_local_brief_summary(snapshot);
    // An exception while resolving ends the same way as no selection: an empty route and the
    // no_route note.
    const std::optional<ResolvedTaskRoute> route = db.with_db([](Connection& c) -> std::optional<ResolvedTaskRoute> {
        try {
            return resolve_ai_task_route(c, "daily_brief");
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    if (!route) {
        out.warning = notes.no_route;
        return out;
    }
    std::optional<std::string> key;
    try {
        // An AiError becomes the credential note, while a missing key without an error gets its
        // own note below. Other exception types are not caught here and leave the function before
        // a row is stored.
        key = task_api_key(&store, *route);
    } catch (const AiError& e) {
        out.warning = fmt::format(fmt::runtime(notes.credential), redact_for_display(e.what()));
        return out;
    }
    if (!key) {
        out.warning = notes.no_key;
        return out;
    }
    // Set before the call, so a brief whose model call failed names this provider while ai_used
    // stays false.
    out.provider_id = route->connection.display_name;
    auto answer = call_model_with_output_recovery(route->connection, route->model, *key,
                                                  build_brief_request(route->model.model_id, snapshot));
    // The string alternative is the failure text. It may contain the key, so it passes through
    // without_key before it enters the warning, which is stored and shown.
    if (auto* failure = std::get_if<std::string>(&answer)) {
        out.warning = fmt::format(fmt::runtime(notes.model_failed), without_key(*failure, *key));
        return out;
    }
    const std::string& text = std::get<ModelResponse>(answer).text;
    // Counted in bytes and tested first, so an oversized answer is neither trimmed nor parsed.
    if (text.size() > model_output_max_bytes) {
        out.warning = fmt::format(fmt::runtime(notes.model_failed), output_too_large().what());
        return out;
    }
    if (is_blank(text)) {
        out.warning = notes.blank;
        return out;
    }
    if (is_structured_output(text)) {
        out.warning = notes.not_a_brief;
        return out;
    }
    out.content = normalize_brief_bullets(text, snapshot.locale);
    out.ai_used = true;
    return out;
}

}  // namespace

// Equal start and end are refused as well, so an accepted period is at least one second long.
void check_brief_period(std::int64_t period_start, std::int64_t period_end) {
    if (period_start >= period_end) throw Refusal("reports.brief_period_reversed", "Brief 时间范围必须满足开始早于结束");
    std::int64_t span = 0;
    // Extreme inputs can overflow the subtraction: a start at the int64 minimum with an end of 1
    // does. The span is then set to the largest value, so the length check below refuses it.
    if (__builtin_sub_overflow(period_end, period_start, &span)) span = std::numeric_limits<std::int64_t>::max();
    if (span > max_period_seconds) throw Refusal("reports.brief_period_too_long", "Brief 时间范围不能超过 90 天");
}

ModelRequest build_brief_request(const std::string& model_id, const BriefSnapshot& snapshot) {
    ModelRequest request;
    request.model = model_id;
    request.system = build_task_system_prompt(PromptKind::Brief, snapshot.locale);
    request.messages = build_brief_messages(snapshot);
    request.temperature = 0.3F;
    request.max_output_tokens = 2000;
    request.context = new_model_request_context();
    return request;
}

// The lists fill the slots in turn: 25 works and 10 open tasks give 25 works and 5 tasks, with
// nothing from waiting or calendar.
std::vector<BriefFact> brief_source_preview(const BriefSnapshot& snapshot) {
    std::vector<BriefFact> out;
    for (const auto* list : {&snapshot.works, &snapshot.tasks_open, &snapshot.waiting, &snapshot.calendar}) {
        for (const BriefFact& fact : *list) {
            if (out.size() == preview_cap) return out;
            out.push_back(fact);
        }
    }
    return out;
}

BriefResult run_brief_generation(SharedConnection& db, CredentialStore& store, const BriefRequest& request) {
    check_brief_period(request.period_start, request.period_end);
    // Collecting and the reuse check share one hold, so no other user of this shared connection
    // can come between them.
    Prepared prepared = db.with_db([&](Connection& c) { return collect_snapshot_or_reuse(c, request); });
    if (prepared.reuse) return reused_result(std::move(*prepared.reuse), prepared.snapshot, request);

    Written written = write_brief(db, store, prepared.snapshot);
    const BriefSnapshot& s = prepared.snapshot;
    // Filled by position, so the order here must follow the fields of DailyBriefFields. It is
    // built before written is moved from below.
    DailyBriefFields row{request.date,   written.provider_id,       written.content,  prepared.hash,
                    s.period_start, s.period_end,              s.locale,         brief_snapshot_text(s),
                    written.ai_used, written.warning};
    BriefResult out;
    // If the insert throws, the caller gets no result, even when the model has answered.
    out.brief = db.with_db([&](Connection& c) { return insert_daily_brief(c, row); });
    out.content = std::move(written.content);
    out.source_counts = s.source_counts;
    out.source_preview = brief_source_preview(s);
    out.ai_used = written.ai_used;
    out.warning = std::move(written.warning);
    out.period_start = request.period_start;
    out.period_end = request.period_end;
    out.locale = request.locale;
    return out;
}

}  // namespace qalo
