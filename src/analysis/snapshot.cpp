/*
 * Turns the evidence snapshot and its records into JSON, and derives the prompt text and the
 * hashes from such values. The record converters write their members in a fixed order, and
 * `declared_json` joins them with the free objects, whose keys `free_value` sorts. Sorting that
 * result again as a whole gives the value form. The order of the hash calls matters: the collected
 * hash starts from a cleared field, while the amended one builds on the hash already stored.
 */
#include "analysis/snapshot.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/json_rows.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/json_text.hpp"

namespace qalo {
namespace {

// A free object (or a list of them) with its members in byte order at every depth;
// unsorted when only its length counts.
Json free_value(const Json& value, bool sort = true) {
    if (value.is_object()) {
        if (!sort) return value;
        // Pointers into `value` avoid copying keys and members just to sort them; they hold
        // because `value` is not changed meanwhile. Byte order puts "Z" before "a".
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        Json out = Json::object();
        for (const auto& [key, member] : members) out[*key] = free_value(*member);
        return out;
    }
    if (value.is_array()) {
        if (!sort) return value;
        // The order of the elements is part of the data and stays; only the objects inside them
        // are sorted.
        Json out = Json::array();
        for (const Json& element : value) out.push_back(free_value(element));
        return out;
    }
    return value;
}

Json free_list(const std::vector<Json>& values, bool sort = true) {
    Json out = Json::array();
    for (const Json& value : values) out.push_back(free_value(value, sort));
    return out;
}

Json facts(const std::vector<BriefFact>& list) { return json_array_of(list); }

// Works in place and from the outside in. An object emptied this way stays as an empty object:
// {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
void drop_nulls(Json& value) {
    if (value.is_object()) {
        // `erase` returns the position after the removed member, so the iterator is advanced by
        // hand only for a kept one. `end()` is asked again on each turn because an erase can
        // invalidate an earlier result.
        for (auto it = value.begin(); it != value.end();) {
            if (it->is_null()) {
                it = value.erase(it);
            } else {
                drop_nulls(*it);
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (Json& element : value) drop_nulls(element);
    }
}

}  // namespace

// The member pointers let one loop handle a list together with its counter: for an entry `e`,
// `brief.*e.list` is the list and `counts.*e.count` its number. The table is built on the first
// call and shared by later ones.
const std::vector<BriefList>& brief_lists() {
    static const std::vector<BriefList> lists = {
        {"activity", &BriefSnapshot::activity, &SourceCounts::activity},
        {"works", &BriefSnapshot::works, &SourceCounts::works},
        {"resume_points", &BriefSnapshot::resume_points, &SourceCounts::resume_points},
        {"tasks_open", &BriefSnapshot::tasks_open, &SourceCounts::tasks_open},
        {"tasks_completed", &BriefSnapshot::tasks_completed, &SourceCounts::tasks_completed},
        {"waiting", &BriefSnapshot::waiting, &SourceCounts::waiting},
        {"calendar", &BriefSnapshot::calendar, &SourceCounts::calendar},
        {"inbox", &BriefSnapshot::inbox, &SourceCounts::inbox},
        {"file_changes", &BriefSnapshot::file_changes, &SourceCounts::file_changes},
    };
    return lists;
}

Json empty_classification_memory() {
    // `Json::array()` is spelled out because a bare pair of braces would give null instead of an
    // empty list.
    return Json{{"strategy", ""}, {"feedback_count", 0}, {"examples", Json::array()}};
}

// An absent optional becomes a null member, not a missing one, so it is part of the declared and
// value forms; `serialize_ai_evidence` takes it out for the prompt.
Json to_json(const AnalysisSourceRef& ref) {
    return Json{{"source_type", ref.source_type},   {"entity_id", json_or_null(ref.entity_id)},
                {"workspace_id", json_or_null(ref.workspace_id)}, {"relative_path", json_or_null(ref.relative_path)},
                {"content_hash", json_or_null(ref.content_hash)}, {"timestamp", json_or_null(ref.timestamp)}};
}

Json to_json(const AnalysisDocument& d) {
    return Json{{"workspace_id", d.workspace_id},     {"document_id", d.document_id},
                {"relative_path", d.relative_path},   {"extension", d.extension},
                {"content_hash", json_or_null(d.content_hash)}, {"summary", json_or_null(d.summary)},
                {"selected_text", json_or_null(d.selected_text)}, {"selected_chars", d.selected_chars},
                {"truncated", d.truncated},           {"source_ref", to_json(d.source_ref)}};
}

// The order differs from `brief_lists`, with works first and activity last. The declared text
// keeps it, so a reorder here changes the amended hash.
Json to_json(const SourceCounts& c) {
    return Json{{"works", c.works},       {"resume_points", c.resume_points},
                {"tasks_open", c.tasks_open}, {"tasks_completed", c.tasks_completed},
                {"waiting", c.waiting},   {"calendar", c.calendar},
                {"inbox", c.inbox},       {"file_changes", c.file_changes},
                {"activity", c.activity}};
}

Json to_json(const BriefFact& f) {
    return Json{{"type", f.type},
                {"entity_id", json_or_null(f.entity_id)},
                {"work_id", json_or_null(f.work_id)},
                {"title", json_or_null(f.title)},
                {"display", json_or_null(f.display)},
                {"timestamp", json_or_null(f.timestamp)},
                {"status", json_or_null(f.status)},
                {"priority", json_or_null(f.priority)},
                {"due_at", json_or_null(f.due_at)},
                {"start_at", json_or_null(f.start_at)},
                {"end_at", json_or_null(f.end_at)},
                {"summary", json_or_null(f.summary)},
                {"current_state", json_or_null(f.current_state)},
                {"next_step", json_or_null(f.next_step)},
                {"waiting_for", json_or_null(f.waiting_for)},
                {"follow_up_at", json_or_null(f.follow_up_at)},
                {"content", json_or_null(f.content)}};
}

Json to_json(const CounterMap& counters) {
    Json out = Json::object();
    for (const auto& [name, count] : counters) out[name] = count;
    return out;
}

// The user directions and the expert context are sorted here even when `declared_json` runs with
// `sort` false, since that flag is not passed on.
Json to_json(const BriefSnapshot& b) {
    return Json{{"date", b.date},
                {"period_start", b.period_start},
                {"period_end", b.period_end},
                {"today_start", b.today_start},
                {"today_end", b.today_end},
                {"locale", b.locale},
                {"activity", facts(b.activity)},
                {"works", facts(b.works)},
                {"resume_points", facts(b.resume_points)},
                {"tasks_open", facts(b.tasks_open)},
                {"tasks_completed", facts(b.tasks_completed)},
                {"waiting", facts(b.waiting)},
                {"calendar", facts(b.calendar)},
                {"inbox", facts(b.inbox)},
                {"file_changes", facts(b.file_changes)},
                {"user_directions", free_list(b.user_directions)},
                {"expert_context", free_list(b.expert_context)},
                {"source_counts", to_json(b.source_counts)},
                {"truncated", to_json(b.truncated)}};
}

namespace {

// The order of these assignments is the declared form itself: moving one changes the text that
// `rehash_amended_snapshot` hashes. `prompt_form_chars` lists the same members by hand, so a
// member added or made conditional here needs the same change there.
Json declared_json(const AnalysisSnapshot& s, bool sort) {
    Json out = Json::object();
    out["round_tickets"] = json_array_of(s.round_tickets);
    out["round_history"] = free_list(s.round_history, sort);
    out["expert_context"] = free_list(s.expert_context, sort);
    out["expert_catalog"] = free_list(s.expert_catalog, sort);
    out["user_directions"] = free_list(s.user_directions, sort);
    out["project_catalog"] = free_list(s.project_catalog, sort);
    out["capture_contexts"] = free_list(s.capture_contexts, sort);
    // Without a focused record the key is missing altogether, not null, so it adds nothing to the
    // text or the hash.
    if (s.focused_inbox) out["focused_inbox"] = free_value(*s.focused_inbox, sort);
    out["project_cognition"] = free_list(s.project_cognition, sort);
    if (s.focused_work) out["focused_work"] = free_value(*s.focused_work, sort);
    out["task_kind"] = s.task_kind;
    out["locale"] = s.locale;
    out["period_start"] = s.period_start;
    out["period_end"] = s.period_end;
    out["brief"] = to_json(s.brief);
    out["documents"] = json_array_of(s.documents);
    out["source_refs"] = json_array_of(s.source_refs);
    // Anything but an object, such as the null of a newly built snapshot, is written as an empty
    // object, so readers find one type here.
    out["source_counts"] = s.source_counts.is_object() ? free_value(s.source_counts, sort) : Json::object();
    out["classification_memory"] = s.classification_memory.is_null() ? empty_classification_memory()
                                                                     : s.classification_memory;
    out["truncated"] = to_json(s.truncated);
    out["snapshot_hash"] = s.snapshot_hash;
    return out;
}

}  // namespace

Json snapshot_declared_json(const AnalysisSnapshot& s) { return declared_json(s, true); }

// The declared form sorts only inside the free objects; this second pass also sorts the members of
// the records, so "brief" moves ahead of "round_tickets".
Json snapshot_value(const AnalysisSnapshot& snapshot) { return free_value(snapshot_declared_json(snapshot)); }

std::string serialize_ai_evidence(const Json& value) {
    // Nulls are removed from a copy, so the caller's value keeps them. `dump` throws on text that
    // is not UTF-8, and the exception reaches the caller.
    Json copy = free_value(value);
    drop_nulls(copy);
    return copy.dump();
}

// The order of the keys does not affect the result: {"a":1,"b":2} and {"b":2,"a":1} get the same
// hash. Values that cannot be written share a single hash.
std::string hash_json_value(const Json& value) {
    try {
        return sha256_hex(canonical_json_text(value));
    } catch (const nlohmann::json::exception&) {
        return sha256_hex("");
    }
}

void rehash_collected_snapshot(AnalysisSnapshot& snapshot, std::string_view fallback) {
    // Cleared before the text is built; otherwise the old hash would be part of the input, and
    // hashing unchanged content again would give a new result.
    snapshot.snapshot_hash.clear();
    try {
        snapshot.snapshot_hash = sha256_hex(snapshot_value_text(snapshot));
    } catch (const nlohmann::json::exception&) {
        snapshot.snapshot_hash = sha256_hex(fallback);
    }
}

void rehash_amended_snapshot(AnalysisSnapshot& snapshot) {
    std::string text;
    try {
        // The stored hash is still in the snapshot at this point, so the new one depends on it.
        // Amending in two steps with a rehash after each gives a different hash from one rehash at
        // the end.
        text = snapshot_declared_text(snapshot);
    } catch (const nlohmann::json::exception&) {
        text.clear();
    }
    snapshot.snapshot_hash = sha256_hex(text);
}

}  // namespace qalo
