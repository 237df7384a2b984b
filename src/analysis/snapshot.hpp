#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "secretary/rounds.hpp"
#include "util/json.hpp"

// The evidence snapshot an analysis hands the model, and its three text forms:
// declared (records in their field order, free objects in byte order), value (every
// key at every depth in byte order) and prompt (the value form without null members).
namespace qalo {

// How a proposal cites evidence.
struct AnalysisSourceRef {
    std::string source_type;
    std::optional<std::int64_t> entity_id;
    std::optional<std::int64_t> workspace_id;
    std::optional<std::string> relative_path;
    std::optional<std::string> content_hash;
    std::optional<std::int64_t> timestamp;
};

// One document read for the run.
struct AnalysisDocument {
    std::int64_t workspace_id = 0;
    std::int64_t document_id = 0;
    std::string relative_path;
    std::string extension;
    std::optional<std::string> content_hash;
    std::optional<std::string> summary;
    std::optional<std::string> selected_text;
    std::uint32_t selected_chars = 0;
    bool truncated = false;
    AnalysisSourceRef source_ref;
};

// Items per source, shared with the daily brief.
struct SourceCounts {
    std::uint32_t works = 0;
    std::uint32_t resume_points = 0;
    std::uint32_t tasks_open = 0;
    std::uint32_t tasks_completed = 0;
    std::uint32_t waiting = 0;
    std::uint32_t calendar = 0;
    std::uint32_t inbox = 0;
    std::uint32_t file_changes = 0;
    std::uint32_t activity = 0;
};

// Counter name to the number of items cut or left out; written in byte order.
using CounterMap = std::map<std::string, std::uint32_t>;

// One fact of the brief; every field but `type` may be absent.
struct BriefFact {
    std::string type;
    std::optional<std::int64_t> entity_id;
    std::optional<std::int64_t> work_id;
    std::optional<std::string> title;
    std::optional<std::string> display;
    std::optional<std::int64_t> timestamp;
    std::optional<std::string> status;
    std::optional<std::string> priority;
    std::optional<std::int64_t> due_at;
    std::optional<std::int64_t> start_at;
    std::optional<std::int64_t> end_at;
    std::optional<std::string> summary;
    std::optional<std::string> current_state;
    std::optional<std::string> next_step;
    std::optional<std::string> waiting_for;
    std::optional<std::int64_t> follow_up_at;
    std::optional<std::string> content;
};

struct BriefSnapshot {
    std::string date;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    std::int64_t today_start = 0;
    std::int64_t today_end = 0;
    std::string locale;
    std::vector<BriefFact> activity;
    std::vector<BriefFact> works;
    std::vector<BriefFact> resume_points;
    std::vector<BriefFact> tasks_open;
    std::vector<BriefFact> tasks_completed;
    std::vector<BriefFact> waiting;
    std::vector<BriefFact> calendar;
    std::vector<BriefFact> inbox;
    std::vector<BriefFact> file_changes;
    std::vector<Json> user_directions;
    std::vector<Json> expert_context;
    SourceCounts source_counts;
    CounterMap truncated;
};

// The nine fact lists in the order the source references and the restriction walk them.
struct BriefList {
    const char* name;
    std::vector<BriefFact> BriefSnapshot::*list;
    std::uint32_t SourceCounts::*count;
};
const std::vector<BriefList>& brief_lists();

struct AnalysisSnapshot {
    std::vector<RoundTicket> round_tickets;
    std::vector<Json> round_history;
    std::vector<Json> expert_context;
    std::vector<Json> expert_catalog;
    std::vector<Json> user_directions;
    std::vector<Json> project_catalog;
    std::vector<Json> capture_contexts;
    std::optional<Json> focused_inbox;
    std::vector<Json> project_cognition;
    std::optional<Json> focused_work;
    std::string task_kind;
    std::string locale;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    BriefSnapshot brief;
    std::vector<AnalysisDocument> documents;
    std::vector<AnalysisSourceRef> source_refs;
    Json source_counts;  // a free object
    // The classification memory record, its keys already in declared order.
    Json classification_memory;
    CounterMap truncated;
    std::string snapshot_hash;

    // Not part of any form: the whole-workbench facts cut by the collector's caps,
    // per counter name, so that a restriction can count only what it would keep.
    std::map<std::string, std::vector<BriefFact>> cut_facts;
};

// The empty classification memory: strategy "", no feedback, no examples.
Json empty_classification_memory();

Json to_json(const AnalysisSourceRef& ref);
Json to_json(const AnalysisDocument& document);
Json to_json(const SourceCounts& counts);
Json to_json(const BriefFact& fact);
Json to_json(const BriefSnapshot& brief);
Json to_json(const CounterMap& counters);

// The declared form as a value (records in field order, free objects sorted).
Json snapshot_declared_json(const AnalysisSnapshot& snapshot);
// Compact text of the declared form; throws on text that is not UTF-8.
std::string snapshot_declared_text(const AnalysisSnapshot& snapshot);
// Compact text of the value form.
std::string snapshot_value_text(const AnalysisSnapshot& snapshot);
// The value form as a value, keys in byte order at every depth.
Json snapshot_value(const AnalysisSnapshot& snapshot);

// Characters of the snapshot's prompt form, counted without writing it.
std::size_t prompt_form_chars(const AnalysisSnapshot& snapshot);
// Characters of a value's prompt text, and of a text written as a JSON string there.
std::size_t prompt_chars(const Json& value);
std::size_t prompt_chars(const AnalysisSourceRef& ref);
std::size_t prompt_chars(const AnalysisDocument& document);
std::size_t prompt_text_chars(std::string_view text);

// The prompt text: the value with every null member removed at every depth (null
// array elements stay), compact.
std::string serialize_ai_evidence(const Json& value);

// SHA-256 hex of the value's compact text with keys in byte order; of no bytes when
// the value cannot be written.
std::string hash_json_value(const Json& value);

// The collector's hash: over the value form with an empty `snapshot_hash`; over
// `fallback` ("{}" or "null") when the form cannot be written.
void rehash_collected_snapshot(AnalysisSnapshot& snapshot, std::string_view fallback);
// The hash after an amendment: over the declared form as it stands, previous hash
// included; over the empty text when it cannot be written.
void rehash_amended_snapshot(AnalysisSnapshot& snapshot);

}  // namespace qalo
