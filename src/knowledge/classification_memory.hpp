#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace qalo {

class Connection;

// What the memory reads of a decided proposal: its id, title, the model's first
// suggestion of kind and work, and the JSON array of its source references.
struct ClassifiedProposal {
    std::int64_t id = 0;
    std::string title;
    std::string suggested_kind;
    std::optional<std::int64_t> suggested_work_id;
    std::string source_refs_json;
};

enum class ClassificationFeedback { accepted, corrected, rejected };

// Folds one decision into the memory row of the proposal's pattern (normalised
// title, suggested kind, source types). Runs inside the caller's transaction and
// opens none, so a failure rolls the whole decision back.
void record_classification_feedback(Connection& connection, const ClassifiedProposal& proposal,
                                    const std::optional<std::string>& preferred_kind,
                                    std::optional<std::int64_t> preferred_work_id, const Json& payload,
                                    ClassificationFeedback feedback);

// {strategy, feedback_count, examples}: the strongest memories as the analysis
// prompt's examples, at most 24 (and at least one row asked for).
Json get_classification_memory_context(Connection& connection, std::size_t examples);

// The newest 200 memories as list items.
Json query_classification_memory_items(Connection& connection);

// {pattern_count, feedback_count, accepted_count, corrected_count, rejected_count, updated_at}.
Json classification_memory_stats(Connection& connection);

// With a kind, the user's correction of the memory; without one, forgets it. Refuses
// a stale `expected_updated_at` with "记忆已发生变化，请刷新后操作".
void update_classification_memory(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                const std::optional<std::string>& preferred_kind,
                                std::optional<std::int64_t> work_id);

}  // namespace qalo
