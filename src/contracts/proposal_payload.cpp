/*
 * Checks the JSON payload of one proposal against the rules of its kind and returns the text of
 * the first fault, so the order of the checks decides which message comes out.
 * validate_proposal_payload runs the insight rules first for kol_insight and then, for that kind
 * too, goes on to category, project link, times, status and priority. The payload is read and
 * never changed, and members without a rule here pass unnoticed.
 */
#include "contracts/proposal_payload.hpp"

#include <array>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using Words = std::span<const std::string_view>;

constexpr std::array<std::string_view, 5> work_states = {"active", "paused", "waiting", "done", "archived"};
constexpr std::array<std::string_view, 6> task_states = {"next", "doing", "scheduled", "waiting", "paused", "done"};
constexpr std::array<std::string_view, 2> waiting_states = {"open", "resolved"};
constexpr std::array<std::string_view, 3> priorities = {"low", "normal", "high"};
constexpr std::array<std::string_view, 4> insight_texts = {"observation", "implication", "uncertainty", "next_question"};
constexpr std::array<std::string_view, 6> time_fields = {"scheduled_start", "scheduled_end", "due_at",
                                                         "follow_up_at",    "start_at",      "end_at"};

const Json* member(const Json& object, std::string_view name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Null counts as missing where this is used; fields tested by member alone, such as categories,
// see a null as a value.
bool absent_or_null(const Json* v) { return !v || v->is_null(); }

bool one_of(const Json& v, Words words) {
    // get_ref throws on a non-string, so the type test has to come first.
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    for (std::string_view w : words) {
        if (text == w) return true;
    }
    return false;
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// A kind without a label of its own keeps the general one, which can happen for priority, as that
// is checked for every kind.
std::string vocabulary_message(std::string_view kind, std::string_view field, Words allowed) {
    std::string_view label = "建议";
    if (kind == "work") label = "长期项目";
    if (kind == "task") label = "任务";
    if (kind == "waiting") label = "等待事项";
    return fmt::format("{}的{}无效，请在审阅详情中选择有效值（{}）", label, field, fmt::join(allowed, " / "));
}

// The spans point at the constants above and so stay valid. No value means the kind has no status
// list and its status goes unchecked.
std::optional<Words> states_of(std::string_view kind) {
    if (kind == "work") return Words(work_states);
    if (kind == "task") return Words(task_states);
    if (kind == "waiting") return Words(waiting_states);
    return std::nullopt;
}

// An end before its start: both integers of any sign.
bool ends_before(const Json& payload, std::string_view start, std::string_view end) {
    const Json* s = member(payload, start);
    const Json* e = member(payload, end);
    if (!s || !e) return false;
    const auto a = json_int64(*s);
    const auto b = json_int64(*e);
    // An end equal to its start is accepted.
    return a && b && *b < *a;
}

}  // namespace

std::optional<std::string> validate_insight_fields(const Json& payload) {
    const Json* expert = payload.is_object() ? member(payload, "expert_id") : nullptr;
    const auto expert_id = expert ? json_int64(*expert) : std::nullopt;
    // A payload that is not an object also ends here, before the later lookups.
    if (!expert_id || *expert_id < 1) return "请明确选择一位专家；姓名有歧义时先核对机构和科室";
    for (std::string_view name : insight_texts) {
        const Json* v = member(payload, name);
        if (absent_or_null(v)) continue;
        if (!v->is_string() || char_count(v->get_ref<const std::string&>()) > 12'000) {
            return "洞察字段应为不超过一万二千字的文本";
        }
    }
    // Presence alone is the fault, even with a null value.
    if (member(payload, "status") || member(payload, "review_note")) return "秘书不能代替用户标记洞察审阅结论";
    if (const Json* categories = member(payload, "categories")) {
        bool valid = categories->is_array() && !categories->empty() && categories->size() <= 12;
        // After a failed shape check this walks an empty array, so elements are looked at only
        // when there are 1 to 12 of them.
        for (const Json& c : valid ? *categories : Json::array()) {
            valid = valid && c.is_string() && !blank(c.get_ref<const std::string&>()) &&
                    char_count(c.get_ref<const std::string&>()) <= 80;
        }
        if (!valid) return "洞察类别应为非空的简短文本列表";
    }
    return std::nullopt;
}

std::optional<std::string> validate_proposal_payload(std::string_view kind, const Json& payload) {
    if (!payload.is_object()) return "建议内容必须是对象";
    if (kind == "kol_insight") {
        if (auto fault = validate_insight_fields(payload)) return fault;
    }
    if (const Json* category = member(payload, "category")) {
        const std::array<std::string_view, 2> values = {"clinical", "non_clinical"};
        // For another kind the mere presence of category is a fault; null is accepted only on a
        // work.
        if (kind != "work" || !(category->is_null() || one_of(*category, values))) {
            return "分类只适用于项目，值应为临床研究或非临床研究";
        }
    }
    if (const Json* link = member(payload, "clinical_work_id")) {
        const bool linkable = kind == "task" || kind == "inbox" || kind == "waiting" || kind == "calendar";
        const auto id = json_int64(*link);
        if (!linkable || !(link->is_null() || (id && *id >= 1))) return "临床研究关联应选择有效的项目";
    }
    // A reason is demanded only for inferred times; with "explicit" or no basis, time_reason is
    // not looked at.
    const Json* basis = member(payload, "time_basis");
    if (!absent_or_null(basis)) {
        const std::array<std::string_view, 2> values = {"explicit", "inferred"};
        if (!one_of(*basis, values)) return "时间依据应为指定或推算，请调整安排";
        if (basis->get_ref<const std::string&>() == "inferred") {
            const Json* reason = member(payload, "time_reason");
            const bool usable = reason && reason->is_string() && !blank(reason->get_ref<const std::string&>()) &&
                                char_count(reason->get_ref<const std::string&>()) <= 500;
            if (!usable) return "AI 推算时间需要说明依据，请调整后确认";
        }
    }
    // Runs before the range check, unlike the scheduled pair: start_at 5 with end_at -1 is
    // reported as an end before its start, scheduled_start 5 with scheduled_end -1 as an invalid
    // time.
    if (ends_before(payload, "start_at", "end_at")) return "结束时间不能早于开始时间";
    for (std::string_view name : time_fields) {
        const Json* v = member(payload, name);
        if (absent_or_null(v)) continue;
        const auto t = json_int64(*v);
        if (!t || *t < 1) return "任务安排时间无效，请在调整中确认日期";
    }
    if (ends_before(payload, "scheduled_start", "scheduled_end")) return "结束时间不能早于开始时间";
    if (const auto states = states_of(kind)) {
        const Json* status = member(payload, "status");
        if (!absent_or_null(status) && !one_of(*status, *states)) return vocabulary_message(kind, "状态", *states);
    }
    const Json* priority = member(payload, "priority");
    if (!absent_or_null(priority) && !one_of(*priority, priorities)) return vocabulary_message(kind, "优先级", priorities);
    return std::nullopt;
}

}  // namespace qalo
