/*
 * Turns a brief snapshot into JSON text and reads that text back. The stored text, the hashed
 * bytes and the message for the model come from one dump helper, so they cannot drift apart in
 * content. Reading goes the other way: members collects pointers by key name, and small typed
 * helpers then convert each value or throw with the record's name. The key tables tie the two
 * steps together, since their positions are the indexes the readers use. The pointers lead into
 * the parsed document, which has to outlive them.
 */
#include "reports/brief_snapshot.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/adapters.hpp"
#include "util/siphash.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

// An indent of -1 gives one compact line. The replace handler puts U+FFFD in place of invalid
// UTF-8; the default handler would throw, and one broken byte in a title would then stop the whole
// brief.
std::string dump(const BriefSnapshot& snapshot, int indent) {
    return to_json(snapshot).dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The reason comes first, then the record, as in "missing field `date`: BriefSnapshot".
[[noreturn]] void refuse(std::string_view record, std::string_view reason) {
    throw JsonReadError(fmt::format("{}: {}", reason, record));
}

// The members by name; a key the record does not know is skipped.
template <std::size_t N>
std::array<const Json*, N> members(const Json& value, const std::array<std::string_view, N>& names,
                                   std::string_view record) {
    if (!value.is_object()) refuse(record, "invalid type, expected struct");
    // Starts as all null, and a null left after the loop is how the helpers below recognise an
    // absent key. The pointers refer into value and are good only while it lives.
    std::array<const Json*, N> out{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < N; ++i) {
            if (it.key() == names[i]) out[i] = &it.value();
        }
    }
    return out;
}

// Only absence is refused here. A JSON null counts as present and fails later in the typed reader.
const Json& required(const Json* member, std::string_view key, std::string_view record) {
    if (member == nullptr) refuse(record, fmt::format("missing field `{}`", key));
    return *member;
}

std::string text_of(const Json& value, std::string_view key, std::string_view record) {
    if (!value.is_string()) refuse(record, fmt::format("invalid type for `{}`, expected a string", key));
    return value.get<std::string>();
}

std::int64_t int_of(const Json& value, std::string_view key, std::string_view record) {
    const auto number = json_int64(value);
    if (!number) refuse(record, fmt::format("invalid value for `{}`, expected i64", key));
    return *number;
}

// 4294967295 is accepted; -1 and 4294967296 are refused. The range is tested before the cast,
// which would otherwise wrap a large number into a wrong but plausible count.
std::uint32_t count_of(const Json& value, std::string_view key, std::string_view record) {
    const auto number = json_int64(value);
    if (!number || *number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) {
        refuse(record, fmt::format("invalid value for `{}`, expected u32", key));
    }
    return static_cast<std::uint32_t>(*number);
}

// Absent and null both read as no value. A value of the wrong type is still an error, raised by
// read.
template <typename T, typename Read>
std::optional<T> optional_of(const Json* member, const Read& read) {
    if (member == nullptr || member->is_null()) return std::nullopt;
    return read(*member);
}

// read_fact picks values by position in this table, so a new key belongs at the end; one inserted
// earlier would shift the fields after it.
constexpr std::array<std::string_view, 17> fact_keys{
    "type",    "entity_id", "work_id", "title",         "display",   "timestamp",   "status",       "priority", "due_at",
    "start_at", "end_at",   "summary", "current_state", "next_step", "waiting_for", "follow_up_at", "content"};

// Only type is required: {"type":"x"} reads as a fact with every other field empty.
BriefFact read_fact(const Json& value) {
    constexpr std::string_view record = "BriefFact";
    const auto m = members(value, fact_keys, record);
    // One index selects both the value and the key named in the error, so the two cannot disagree.
    const auto text = [&](std::size_t i) {
        return optional_of<std::string>(m[i], [&](const Json& v) { return text_of(v, fact_keys[i], record); });
    };
    const auto integer = [&](std::size_t i) {
        return optional_of<std::int64_t>(m[i], [&](const Json& v) { return int_of(v, fact_keys[i], record); });
    };
    BriefFact f;
    f.type = text_of(required(m[0], "type", record), "type", record);
    f.entity_id = integer(1);
    f.work_id = integer(2);
    f.title = text(3);
    f.display = text(4);
    f.timestamp = integer(5);
    f.status = text(6);
    f.priority = text(7);
    f.due_at = integer(8);
    f.start_at = integer(9);
    f.end_at = integer(10);
    f.summary = text(11);
    f.current_state = text(12);
    f.next_step = text(13);
    f.waiting_for = text(14);
    f.follow_up_at = integer(15);
    f.content = text(16);
    return f;
}

// One malformed element refuses the whole list; nothing is dropped silently.
std::vector<BriefFact> read_facts(const Json& value, std::string_view key) {
    if (!value.is_array()) refuse("BriefSnapshot", fmt::format("invalid type for `{}`, expected a sequence", key));
    std::vector<BriefFact> out;
    out.reserve(value.size());
    for (const Json& element : value) out.push_back(read_fact(element));
    return out;
}

// Same order as the SourceCounts fields, which read_counts fills by position. All nine are plain
// numbers, so a swap would compile and put counts under the wrong name. The order differs from
// snapshot_keys, where activity comes before the other lists.
constexpr std::array<std::string_view, 9> count_keys{"works",    "resume_points", "tasks_open",
                                                     "tasks_completed", "waiting", "calendar",
                                                     "inbox",    "file_changes",  "activity"};

SourceCounts read_counts(const Json& value) {
    constexpr std::string_view record = "SourceCounts";
    const auto m = members(value, count_keys, record);
    std::array<std::uint32_t, 9> n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = count_of(required(m[i], count_keys[i], record), count_keys[i], record);
    return SourceCounts{n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]};
}

// Positions matter: 0 to 5 are the scalars, 6 to 14 the nine fact lists, 15 and 16 the free
// values, 17 the counts and 18 the truncation map. parse_brief_snapshot uses these numbers
// directly.
constexpr std::array<std::string_view, 19> snapshot_keys{
    "date",     "period_start", "period_end",    "today_start",     "today_end",      "locale",    "activity",
    "works",    "resume_points", "tasks_open",   "tasks_completed", "waiting",        "calendar",  "inbox",
    "file_changes", "user_directions", "expert_context", "source_counts", "truncated"};

// An absent key gives an empty list, but a null is refused because it is not an array. The
// elements are copied, so the result does not depend on the document.
std::vector<Json> read_values(const Json* member, std::string_view key) {
    if (member == nullptr) return {};
    if (!member->is_array()) refuse("BriefSnapshot", fmt::format("invalid type for `{}`, expected a sequence", key));
    return std::vector<Json>(member->begin(), member->end());
}

}  // namespace

std::string brief_snapshot_text(const BriefSnapshot& snapshot) { return dump(snapshot, -1); }

std::string brief_snapshot_indented_text(const BriefSnapshot& snapshot) { return dump(snapshot, 2); }

// The extra 0xFF byte is part of the hashed input but not of the stored text. Changing it, the key
// order or the compact layout changes every hash, so stored briefs would no longer match and would
// be written anew.
std::string hash_brief_snapshot(const BriefSnapshot& snapshot) {
    std::string bytes = brief_snapshot_text(snapshot);
    bytes.push_back('\xff');
    return siphash13_hex(bytes);
}

std::vector<ChatMessage> build_brief_messages(const BriefSnapshot& snapshot) {
    return {ChatMessage{"user", brief_snapshot_indented_text(snapshot)}};
}

BriefSnapshot parse_brief_snapshot(std::string_view text) {
    constexpr std::string_view record = "BriefSnapshot";
    const JsonDocument document = read_outside_json(text, {outside_json_max_depth, RepeatedKeys::refuse});
    // These pointers lead into document, which therefore stays a local of this function until the
    // record is filled.
    const auto m = members(document.root(), snapshot_keys, record);
    const auto need = [&](std::size_t i) -> const Json& { return required(m[i], snapshot_keys[i], record); };
    BriefSnapshot s;
    s.date = text_of(need(0), "date", record);
    s.period_start = int_of(need(1), "period_start", record);
    s.period_end = int_of(need(2), "period_end", record);
    s.today_start = int_of(need(3), "today_start", record);
    s.today_end = int_of(need(4), "today_end", record);
    s.locale = text_of(need(5), "locale", record);
    // Lines up with keys 6 to 14: entry 0 is activity at key 6, entry 8 is file_changes at key 14.
    // A list added here needs its key at the matching place in snapshot_keys, and the fixed
    // indexes below must move with it.
    std::vector<BriefFact> BriefSnapshot::*lists[] = {&BriefSnapshot::activity, &BriefSnapshot::works,
                                                     &BriefSnapshot::resume_points, &BriefSnapshot::tasks_open,
                                                     &BriefSnapshot::tasks_completed, &BriefSnapshot::waiting,
                                                     &BriefSnapshot::calendar, &BriefSnapshot::inbox,
                                                     &BriefSnapshot::file_changes};
    for (std::size_t i = 0; i < std::size(lists); ++i) s.*lists[i] = read_facts(need(6 + i), snapshot_keys[6 + i]);
    // These two take the raw pointer instead of need, so a text without them still parses, with
    // empty lists.
    s.user_directions = read_values(m[15], "user_directions");
    s.expert_context = read_values(m[16], "expert_context");
    s.source_counts = read_counts(need(17));
    const Json& truncated = need(18);
    if (!truncated.is_object()) refuse(record, "invalid type for `truncated`, expected a map");
    // The keys are free and kept as found; the values must fit a u32. An error names `truncated`,
    // not the inner key.
    for (auto it = truncated.begin(); it != truncated.end(); ++it) {
        s.truncated[it.key()] = count_of(it.value(), "truncated", record);
    }
    return s;
}

}  // namespace qalo
