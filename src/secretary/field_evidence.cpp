/*
 * Decides whether the field values of a proposal are borne out by the snapshot, and answers with
 * the first fault in Chinese or nothing. validate_field_evidence cleans and stamps the payload
 * first, then sends each field that claimed_rule classifies through check_claim. There the entry's
 * pointer is resolved, its quote is looked up in the value found, and the rule class picks the
 * last test. That test is either a direct match in value_matches or a cue phrase in captured text.
 * No state is kept between calls; the proposal is the one argument that changes.
 * evidence_fault_for_user later rewords a fault by parsing its text, so the wording of the
 * messages is part of the contract.
 */
#include "secretary/field_evidence.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/secretary_output.hpp"
#include "secretary/json_values.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using Cues = std::span<const std::string_view>;

// Searched as substrings of lowercased text, so the English cues are lowercase. The trailing space
// keeps "not " from matching inside "note" or "nothing".
constexpr std::array<std::string_view, 19> hedge_cues = {
    "不", "未", "没有", "取消", "暂缓", "可能", "如果", "假如", "预计", "打算",
    "计划", "应该", "？", "?", "not ", "don't", "might ", "maybe ", "plan to "};
// Leaves out the merely tentative words of hedge_cues and adds "非". With it, the quote "临床研究"
// taken from "非临床研究" counts as negated and cannot prove the opposite category.
constexpr std::array<std::string_view, 8> negation_cues = {"不", "未", "没有", "取消", "暂缓", "not ", "don't", "非"};
constexpr std::array<std::string_view, 7> link_cues = {"关联到", "关联至", "挂到", "归入", "关联", "link to ", "attach to "};
constexpr std::array<std::string_view, 7> done_cues = {"已经完成", "已完成", "完成了", "已经做完", "已做完", "已结束", "completed"};
constexpr std::array<std::string_view, 2> paused_cues = {"暂停", "paused"};
constexpr std::array<std::string_view, 2> archived_cues = {"归档", "archived"};
constexpr std::array<std::string_view, 6> resolved_cues = {"已经解决", "已解决", "已收到回复", "已经收到回复", "依赖已满足", "resolved"};

// The closing slash makes each entry match whole path segments. It also means that an area's root,
// such as "/brief", cannot be cited itself.
constexpr std::array<std::string_view, 7> evidence_areas = {"/brief/",        "/focused_inbox/", "/focused_work/",
                                                            "/documents/",    "/expert_context/", "/user_directions/",
                                                            "/project_catalog/"};
// Serves both as the list of payload fields under the time rule and as the list of snapshot leaves
// that may prove them. Any of these leaves can back any of these fields if the number is equal, so
// due_at may cite a scheduled_end.
constexpr std::array<std::string_view, 7> time_fields = {"due_at",      "end_at",        "start_at",       "started_at",
                                                         "follow_up_at", "scheduled_end", "scheduled_start"};
// Leaves written as prose. Here a time or category may be proved by the quoted words instead of by
// an equal stored value.
constexpr std::array<std::string_view, 4> free_text_leaves = {"notes", "content", "review_note", "selected_text"};

// How strict the last test is. text needs just a genuine quote, and place also needs an explicit
// value to occur in the quote. time and value need the cited content to state the value, except
// that an inferred time may pass as a suggestion.
enum class Rule { text, place, time, value };

// A case-sensitive byte search; callers that want to ignore case lowercase the text first. An
// empty cue list gives false.
bool any_of_cues(std::string_view text, Cues cues) {
    return std::any_of(cues.begin(), cues.end(), [&](std::string_view cue) { return text.find(cue) != text.npos; });
}

bool listed(std::string_view word, Cues words) { return std::find(words.begin(), words.end(), word) != words.end(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// The rule class of a payload field that must carry evidence with this value, or none.
std::optional<Rule> claimed_rule(std::string_view key, const Json& value, std::string_view operation) {
    static constexpr std::array<std::string_view, 10> texts = {"notes",  "summary",    "remember",    "objective",
                                                               "next_step", "observation", "implication", "uncertainty",
                                                               "current_state", "next_question"};
    // Prose is the model's own wording, so it is held to a real source but not compared with it.
    if (listed(key, texts)) return Rule::text;
    if (key == "location" || key == "waiting_for") return Rule::place;
    if (listed(key, time_fields)) return Rule::time;
    if (key == "status") {
        // A new record starting as next, open or active claims nothing unusual and needs no proof.
        // The same word in an update changes an existing record and does need it.
        const bool everyday = value.is_string() && (value == "next" || value == "open" || value == "active");
        if (operation == "update" || !everyday) return Rule::value;
        return std::nullopt;
    }
    if (key == "priority") {
        // Unlike the status exemption, this one holds for updates too.
        if (value.is_string() && value == "normal") return std::nullopt;
        return Rule::value;
    }
    if (key == "category" || key == "clinical_work_id") return Rule::value;
    // Fields without a rule, such as title, pass without evidence.
    return std::nullopt;
}

// The text a quote is searched in: the number 42 can be quoted as "42" and true as "true". Null,
// arrays and objects give none, so evidence has to point at a single value and not at a whole
// record.
std::optional<std::string> pointed_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

bool int_equals(const Json* value, std::int64_t id) {
    if (!value) return false;
    const auto n = json_int64(*value);
    return n && *n == id;
}

// The first item of the array member whose key holds the integer id.
const Json* find_in_list(const Json* container, std::string_view list, std::string_view key, std::int64_t id) {
    const Json* items = container ? member_ptr(*container, list) : nullptr;
    if (!items || !items->is_array()) return nullptr;
    for (const Json& item : *items) {
        if (int_equals(member_ptr(item, key), id)) return &item;
    }
    return nullptr;
}

// "/focused_work/tasks/0/status" gives "/focused_work/tasks/0", the record that holds the cited
// value. A path with one leading slash gives the empty path, which resolves to the whole document.
std::string_view parent_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == path.npos ? std::string_view() : path.substr(0, slash);
}

// The last segment as written; the escapes ~0 and ~1 are not decoded here.
std::string_view leaf_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == path.npos ? path : path.substr(slash + 1);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years, which keeps the year of
    // the era within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, with era 4, year of era 369, day of year 306 and day
    // of era 135080. 4 * 146097 + 135080 is 719468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The whole text as an RFC 3339 date-time with its offset, in Unix seconds.
std::optional<std::int64_t> rfc3339_seconds(std::string_view t) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        // A field that runs past the end gives none, so short input is refused rather than read
        // out of bounds.
        if (at + n > t.size()) return std::nullopt;
        int out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            out = out * 10 + (t[i] - '0');
        }
        return out;
    };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    // The order matters: once all six numbers are present the text has at least 19 characters, and
    // only then are the separators indexed.
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' || t[13] != ':' ||
        t[16] != ':' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ')) {
        return std::nullopt;
    }
    static constexpr std::array<int, 12> month_days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table. February is allowed 29 days here and the
    // leap year test below settles it. Second 60 is accepted as a leap second and counts as the
    // first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        // Fractional digits are skipped and do not affect the result, but a dot needs at least one
        // digit after it.
        const std::size_t start = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // "2024-01-01T08:00:00+08:00" has an offset of 28800 seconds. Subtracting it below gives
        // 1704067200, which is midnight UTC of that day.
        offset = (t[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the offset refuses the text, so a quote with a date-time inside a longer
    // sentence does not count as one.
    if (at != t.size()) return std::nullopt;
    return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86'400 +
           *hour * 3600 + *minute * 60 + *second - offset;
}

// Statuses without a list, such as open or next, give no cues. They can then be proved only by an
// equal stored status.
Cues status_cues(const Json& value) {
    if (!value.is_string()) return {};
    const auto& s = value.get_ref<const std::string&>();
    if (s == "done") return done_cues;
    if (s == "paused") return paused_cues;
    if (s == "archived") return archived_cues;
    if (s == "resolved") return resolved_cues;
    return {};
}

// The places that hold the user's own captured words. Cue phrases count only there, not in the
// notes of a record.
bool capture_path(std::string_view path) {
    return (path == "/focused_inbox/content" || starts_with(path, "/brief/inbox/") ||
            starts_with(path, "/user_directions/")) &&
           path.ends_with("/content");
}

// Lets words such as "已完成" prove a status that no snapshot field stores yet. The quote must be
// free of hedges and hold a cue for exactly this status, and it must be tied to the proposal's
// target, either by the capture's recorded entity or by the target's title in the quote.
bool status_cue_supported(const Json& document, std::string_view path, std::string_view quote,
                          const ProposalContract& p, const Json& value) {
    if (!capture_path(path) || !is_plain_statement(quote) || !p.target_id) return false;
    const Json* target = find_snapshot_record(document, p.kind, *p.target_id);
    if (!target) return false;
    const Json* holder = resolve_snapshot_pointer(document, parent_path(path));
    // For the focused inbox item the entity link sits in its capture_context. For the other
    // capture paths it is read from the item that holds the content.
    if (holder && path == "/focused_inbox/content") holder = member_ptr(*holder, "capture_context");
    bool names_target = false;
    if (holder) {
        const Json* kind = member_ptr(*holder, "entity_kind");
        names_target = kind && kind->is_string() && *kind == p.kind && int_equals(member_ptr(*holder, "entity_id"), *p.target_id);
    }
    if (!names_target) {
        const Json* title = member_ptr(*target, "title");
        // A title of one character would turn up in unrelated sentences by chance, so it does not
        // identify the target.
        names_target = title && title->is_string() && char_count(title->get_ref<const std::string&>()) >= 2 &&
                       quote.find(title->get_ref<const std::string&>()) != quote.npos;
    }
    const Cues cues = status_cues(value);
    return names_target && !cues.empty() && any_of_cues(quote, cues);
}

// Accepts a link when the quote has a linking phrase and names exactly one clinical project of the
// catalog that is not archived, and that project's id is the proposed value.
bool clinical_link_cue_supported(const Json& document, std::string_view path, std::string_view quote,
                                 const Json& value) {
    if (!capture_path(path) || !is_plain_statement(quote) || !any_of_cues(quote, link_cues)) return false;
    const Json* catalog = member_ptr(document, "project_catalog");
    if (!catalog || !catalog->is_array()) return false;
    const Json* only = nullptr;
    int found = 0;
    for (const Json& item : *catalog) {
        const Json* category = member_ptr(item, "category");
        const Json* status = member_ptr(item, "status");
        const Json* title = member_ptr(item, "title");
        // A project without a category is passed over, while one without a status still counts as
        // a candidate.
        if (!category || *category != "clinical" || (status && status->is_string() && *status == "archived")) continue;
        if (!title || !title->is_string() || title->get_ref<const std::string&>().empty()) continue;
        if (quote.find(title->get_ref<const std::string&>()) == quote.npos) continue;
        only = &item;
        ++found;
    }
    const Json* id = only ? member_ptr(*only, "id") : nullptr;
    // Two titles found in the quote make it ambiguous and fail the check. This also happens when
    // one title is contained in the other, as "A" in "AB".
    return found == 1 && id && json_equal_strict(*id, value);
}

// The record kind a status path belongs to, for the holder rule.
std::string_view path_record_kind(std::string_view path) {
    if (starts_with(path, "/focused_work/work/") || starts_with(path, "/project_catalog/") ||
        starts_with(path, "/brief/works/")) {
        return "work";
    }
    // The open prefix covers both tasks_open and tasks_completed.
    if (starts_with(path, "/focused_work/tasks/") || starts_with(path, "/brief/tasks_")) return "task";
    if (starts_with(path, "/focused_work/waiting/") || starts_with(path, "/brief/waiting/")) return "waiting";
    return {};
}

// The direct proof, without cue phrases: the cited leaf stores the same value, or prose states it
// and is not negated just before the quote.
bool value_matches(std::string_view field, std::string_view leaf, const Json& pointed, std::string_view quote,
                   const Json& value) {
    const bool free_text = listed(leaf, free_text_leaves) && pointed.is_string() &&
                           quote_not_negated(pointed.get_ref<const std::string&>(), quote);
    if (listed(field, time_fields)) {
        if (listed(leaf, time_fields) && json_equal_strict(pointed, value)) return true;
        if (!free_text) return false;
        // The whole quote has to be the date-time, and both sides are compared as Unix seconds.
        // The same instant written with another offset therefore matches.
        const auto seconds = rfc3339_seconds(quote);
        const auto wanted = json_int64(value);
        return seconds && wanted && *seconds == *wanted;
    }
    if (field == "category") {
        if (leaf == "category" && json_equal_strict(pointed, value)) return true;
        if (!free_text || !value.is_string()) return false;
        // The quote must equal the term exactly. A substring test would find "临床研究" inside "非临床研究"
        // and prove the wrong category.
        if (value == "non_clinical") return quote == "non_clinical" || quote == "非临床研究";
        if (value == "clinical") return quote == "clinical" || quote == "临床研究";
        return false;
    }
    // Every other field needs a leaf of its own name, so a priority cannot be proved by an equal
    // string stored in another member.
    return leaf == field && json_equal_strict(pointed, value);
}

std::string field_text(std::string_view pattern_head, std::string_view field, std::string_view tail) {
    std::string out(pattern_head);
    out += field;
    out += tail;
    return out;
}

std::string no_support(std::string_view field) {
    // The tail from "；" on must stay identical to its entry in model_instructions, otherwise the
    // user sees the instruction meant for the model.
    return field_text("字段 ", field, " 的值缺少明确依据；请保留未知或提出待确认问题");
}

// One claimed field against its evidence entry.
std::optional<std::string> check_claim(const Json& document, const ProposalContract& p, const Json* evidence_map,
                                       const std::string& field, const Json& value, Rule rule) {
    const Json* entry = evidence_map ? member_ptr(*evidence_map, field) : nullptr;
    if (!entry) return field_text("字段 ", field, " 缺少可核验依据；请补充 field_evidence 或省略该字段");
    const Json* path_value = member_ptr(*entry, "snapshot_path");
    if (!path_value || !path_value->is_string()) return "字段依据缺少 snapshot_path";
    const std::string& path = path_value->get_ref<const std::string&>();
    const bool in_area = std::any_of(evidence_areas.begin(), evidence_areas.end(),
                                     [&](std::string_view area) { return starts_with(path, area); });
    if (!in_area || path.size() > 300) return "字段依据必须指向本次提供的原话或工作记录";
    // These paths lie inside the permitted areas, so the prefix test alone would let them through.
    if (starts_with(path, "/brief/source_counts/") || path.find("/source_ref") != path.npos ||
        path.find("/round_history/") != path.npos || path.find("/previous_arrangement") != path.npos) {
        return "技术记录不能作为字段事实依据";
    }
    const Json* pointed = resolve_snapshot_pointer(document, path);
    if (!pointed) return "字段依据指向的内容不在本次资料中";
    const auto text = pointed_text(*pointed);
    if (!text) return "字段依据必须指向具体文本或值";
    const Json* quote_value = member_ptr(*entry, "quote");
    if (!quote_value || !quote_value->is_string() || trim_white_space(quote_value->get_ref<const std::string&>()).empty() ||
        char_count(quote_value->get_ref<const std::string&>()) > 1'200) {
        return "字段依据缺少简短原文";
    }
    const std::string& quote = quote_value->get_ref<const std::string&>();
    // The quote must occur byte for byte in the cited value. For the text rule this is the
    // decisive test, since only the basis mark is checked after it.
    if (text->find(quote) == std::string::npos) return field_text("字段 ", field, " 引用的原文与资料不一致");
    const Json* basis_value = member_ptr(*entry, "basis");
    if (!basis_value || !basis_value->is_string()) return "字段依据缺少 explicit/suggestion 标记";
    const std::string& basis = basis_value->get_ref<const std::string&>();
    if (basis != "explicit" && basis != "suggestion") return "字段依据类型无效";
    switch (rule) {
        case Rule::text:
            return std::nullopt;
        case Rule::place:
            // A place marked as a suggestion may differ from the quote; only an explicit one must
            // be found in it.
            if (basis == "suggestion") return std::nullopt;
            if (!value.is_string()) return "对象或地点应为文本";
            if (quote.find(value.get_ref<const std::string&>()) == std::string::npos) {
                return field_text("字段 ", field, " 不能添加原文中没有的对象或地点");
            }
            return std::nullopt;
        case Rule::time: {
            const Json* time_basis = member_ptr(p.payload, "time_basis");
            // An inferred time cannot be matched with the source, so it passes only when marked as
            // a suggestion. Any other time goes on to the explicit proof below.
            if (time_basis && time_basis->is_string() && *time_basis == "inferred") {
                if (basis != "suggestion") return "推算时间须标记为建议并等待单独确认";
                return std::nullopt;
            }
            break;
        }
        case Rule::value:
            break;
    }
    // The whole cited text is tested here, not just the quote. A hedge elsewhere in the same
    // capture rules out the cue route.
    const bool plain = pointed->is_string() && is_plain_statement(pointed->get_ref<const std::string&>());
    bool cue = false;
    if (plain && field == "status") cue = status_cue_supported(document, path, quote, p, value);
    if (plain && field == "clinical_work_id") cue = clinical_link_cue_supported(document, path, quote, value);
    // Without a cue, the status must come from the very record being changed. An update of task 7
    // that cites "/brief/tasks_open/0/status" is refused if that entry has entity_id 8, even if
    // the status is equal.
    if (field == "status" && p.operation == "update" && !cue) {
        const Json* holder = resolve_snapshot_pointer(document, parent_path(path));
        std::optional<std::int64_t> holder_id;
        if (holder) {
            // Focused and catalog records carry their number as id, while the entries of the brief
            // lists carry it as entity_id.
            holder_id = int64_member(*holder, "id");
            if (!holder_id) holder_id = int64_member(*holder, "entity_id");
        }
        const std::string_view kind = path_record_kind(path);
        if (kind.empty() || kind != p.kind || holder_id != p.target_id) {
            return "状态依据属于另一条事项，不能用来改变当前事项";
        }
    }
    // From here on a suggestion is not enough, whatever it quotes.
    if (basis != "explicit") return no_support(field);
    if (cue || value_matches(field, leaf_of(path), *pointed, quote, value)) return std::nullopt;
    return no_support(field);
}

// The revision of the clinical link that ties this record to a clinical project.
Json clinical_link_revision(const Json& document, const Json& record, const ProposalContract& p) {
    // The record's own revision wins; the links of the catalog are searched only when it has no
    // integer there.
    if (const Json* own = member_ptr(record, "clinical_relation_revision"); own && json_int64(*own)) return *own;
    const Json* catalog = member_ptr(document, "project_catalog");
    if (catalog && catalog->is_array()) {
        for (const Json& item : *catalog) {
            const Json* links = member_ptr(item, "clinical_links");
            if (!links || !links->is_array()) continue;
            for (const Json& link : *links) {
                const Json* kind = member_ptr(link, "entity_kind");
                // target_id may be dereferenced because the caller gets here only with a record
                // that was found by that id.
                if (!kind || !kind->is_string() || *kind != p.kind || !int_equals(member_ptr(link, "entity_id"), *p.target_id)) {
                    continue;
                }
                const Json* revision = member_ptr(link, "revision");
                return revision && json_int64(*revision) ? *revision : Json(0);
            }
        }
    }
    // Zero stands for no known link, the same value a link without an integer revision gets above.
    return 0;
}

}  // namespace

const Json* resolve_snapshot_pointer(const Json& document, std::string_view path) {
    const Json* at = &document;
    if (path.empty()) return at;
    if (path.front() != '/') return nullptr;
    std::size_t start = 1;
    while (true) {
        // Without a further slash the token runs to the end of the path. "/a/" therefore has a
        // second, empty token and looks up the empty key inside a.
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string token;
        for (std::size_t i = start; i < end; ++i) {
            if (path[i] != '~') {
                token += path[i];
            } else if (i + 1 < end && (path[i + 1] == '0' || path[i + 1] == '1')) {
                // Escapes are decoded in one pass, so "~01" becomes "~1" and is not decoded again
                // to a slash. A "~" followed by anything else, or by the end of the token, makes
                // the pointer invalid.
                token += path[++i] == '0' ? '~' : '/';
            } else {
                return nullptr;
            }
        }
        if (at->is_object()) {
            const auto found = at->find(token);
            if (found == at->end()) return nullptr;
            at = &*found;
        } else if (at->is_array()) {
            // An index has one spelling: "0" is accepted, "01" and the empty token are not. Signs,
            // other characters, overflow and positions past the end fail below.
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            std::size_t index = 0;
            const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), index);
            if (error != std::errc() || rest != token.data() + token.size() || index >= at->size()) return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
        if (end == path.size()) return at;
        start = end + 1;
    }
}

const Json* find_snapshot_record(const Json& document, std::string_view kind, std::int64_t id) {
    const Json* focused = member_ptr(document, "focused_work");
    const Json* brief = member_ptr(document, "brief");
    if (kind == "work") {
        // The focused record is preferred over the list entries, here and for the kinds below.
        // Callers read revision, title and work_id from whichever record comes back.
        if (const Json* work = focused ? member_ptr(*focused, "work") : nullptr; work && int_equals(member_ptr(*work, "id"), id)) {
            return work;
        }
        return find_in_list(&document, "project_catalog", "id", id);
    }
    if (kind == "task") {
        if (const Json* found = find_in_list(focused, "tasks", "id", id)) return found;
        if (const Json* found = find_in_list(brief, "tasks_open", "entity_id", id)) return found;
        return find_in_list(brief, "tasks_completed", "entity_id", id);
    }
    if (kind == "inbox") {
        if (const Json* found = find_in_list(focused, "inbox", "id", id)) return found;
        if (const Json* item = member_ptr(document, "focused_inbox"); item && int_equals(member_ptr(*item, "id"), id)) return item;
        return find_in_list(brief, "inbox", "entity_id", id);
    }
    // Kind, list in focused_work, list in brief. The names differ for resume points, which is why
    // the kind cannot serve as the list name.
    static constexpr std::array<std::array<std::string_view, 3>, 3> lists = {{
        {"waiting", "waiting", "waiting"},
        {"calendar", "calendar", "calendar"},
        {"resume_point", "resume_history", "resume_points"},
    }};
    for (const auto& [name, focused_list, brief_list] : lists) {
        if (kind != name) continue;
        if (const Json* found = find_in_list(focused, focused_list, "id", id)) return found;
        return find_in_list(brief, brief_list, "entity_id", id);
    }
    return nullptr;
}

bool is_plain_statement(std::string_view text) { return !any_of_cues(lowercase(text), hedge_cues); }

bool quote_not_negated(std::string_view text, std::string_view quote) {
    const std::size_t at = text.find(quote);
    if (at == text.npos) return false;
    const std::string_view before = text.substr(0, at);
    // The window is counted in characters, because a Chinese character takes three bytes in UTF-8
    // and a byte window could cut one in half. With fewer than 12 characters before the quote, all
    // of them are searched.
    const std::size_t count = char_count(before);
    const std::string_view window = char_slice(before, count > 12 ? count - 12 : 0, count);
    return !any_of_cues(lowercase(window), negation_cues);
}

std::optional<std::string> validate_field_evidence(ProposalContract& p, const Json* document) {
    // Tested before the nulls are dropped, so even a null time_confirmation from the model is
    // refused.
    if (p.payload.is_object() && p.payload.contains("time_confirmation")) return "模型不能代替用户确认时间";
    if (!p.payload.is_object()) return "建议字段格式无效";
    for (auto it = p.payload.begin(); it != p.payload.end();) {
        // erase returns the iterator after the removed member; advancing the old one would use an
        // invalid iterator.
        it = it->is_null() ? p.payload.erase(it) : std::next(it);
    }
    if (!document) return "读取字段依据失败";
    if (p.operation == "update") {
        const Json* record = p.target_id ? find_snapshot_record(*document, p.kind, *p.target_id) : nullptr;
        // Only a missing work is a fault at this point. For other kinds the stamps are skipped and
        // the evidence checks go on.
        if (p.kind == "work" && !record) return "要修改的项目未出现在本次资料中，请先核对项目，不可猜测编号";
        if (record) {
            if (!p.work_id && p.kind != "inbox" && p.kind != "work") p.work_id = int64_member(*record, "work_id");
            if (p.kind == "work") {
                const Json* revision = member_ptr(*record, "revision");
                // Overwrites whatever the model sent, so the stamp is the revision shown in the
                // snapshot, or null if the record has none.
                p.payload["project_revision"] = revision ? *revision : Json(nullptr);
            }
            if (p.payload.contains("clinical_work_id")) {
                p.payload["clinical_relation_revision"] = clinical_link_revision(*document, *record, p);
            }
        }
    }
    if (const Json* unknowns = member_ptr(p.payload, "unknowns")) {
        const bool fine = unknowns->is_array() && unknowns->size() <= 20 &&
                          std::all_of(unknowns->begin(), unknowns->end(), [](const Json& u) {
                              return u.is_string() && !trim_white_space(u.get_ref<const std::string&>()).empty() &&
                                     char_count(u.get_ref<const std::string&>()) <= 500;
                          });
        if (!fine) return "待确认信息应为简短文本数组";
    }
    // Pointers into the payload are taken from here on, so the stamps above must come first:
    // inserting or erasing a member could invalidate them.
    const Json* evidence_map = member_ptr(p.payload, "field_evidence");
    if (evidence_map && !evidence_map->is_object()) return "字段依据应为对象";
    std::vector<const std::string*> keys;
    for (auto it = p.payload.begin(); it != p.payload.end(); ++it) keys.push_back(&it.key());
    // Sorting by name makes the first fault the same whatever order the members have.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* key : keys) {
        const Json& value = p.payload.at(*key);
        const auto rule = claimed_rule(*key, value, p.operation);
        if (!rule) continue;
        if (auto fault = check_claim(*document, p, evidence_map, *key, value, *rule)) return fault;
    }
    return std::nullopt;
}

namespace {

// Names as the user sees them. A field that gains a rule needs a label here, or its faults show
// the raw field name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> field_labels = {{
    {"title", "标题"},           {"priority", "优先级"},        {"status", "状态"},
    {"due_at", "截止时间"},       {"start_at", "开始时间"},      {"end_at", "结束时间"},
    {"started_at", "开始等待时间"}, {"follow_up_at", "跟进时间"},   {"scheduled_start", "安排的开始时间"},
    {"scheduled_end", "安排的结束时间"}, {"location", "地点"},     {"waiting_for", "等待对象"},
    {"notes", "备注"},           {"summary", "摘要"},          {"remember", "要记住的事"},
    {"objective", "目标"},       {"next_step", "下一步"},       {"observation", "观察"},
    {"implication", "含义"},     {"uncertainty", "不确定之处"},  {"current_state", "当前状态"},
    {"next_question", "下一个问题"}, {"category", "分类"},       {"clinical_work_id", "关联的临床项目"},
    {"content", "内容"},
}};

// Each text must equal, byte for byte, the end of a message built above, including the full-width
// semicolon.
constexpr std::array<std::string_view, 2> model_instructions = {"；请补充 field_evidence 或省略该字段",
                                                                 "；请保留未知或提出待确认问题"};

}  // namespace

// "字段 due_at 的值缺少明确依据；请保留未知或提出待确认问题" first loses its tail. The name between the two spaces is then
// looked up, and the result is "“截止时间”的值缺少明确依据".
std::string evidence_fault_for_user(std::string_view fault) {
    std::string out(fault);
    for (std::string_view tail : model_instructions) {
        if (out.ends_with(tail)) out.resize(out.size() - tail.size());
    }
    constexpr std::string_view head = "字段 ";
    if (!out.starts_with(head)) return out;
    const std::size_t end = out.find(' ', head.size());
    if (end == std::string::npos) return out;
    const std::string_view name = std::string_view(out).substr(head.size(), end - head.size());
    const auto label = std::find_if(field_labels.begin(), field_labels.end(), [&](const auto& f) { return f.first == name; });
    const std::string shown = "“" + std::string(label != field_labels.end() ? label->second : name) + "”";
    // The space after the name is dropped, since the closing quotation mark now separates it from
    // the rest.
    return shown + out.substr(end + 1);
}

}  // namespace qalo
