#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;
struct JsonText;

// One record as the continuity shows it: kind and id as given, whether it still
// exists, its work and expert, and its title (or the caller's fallback).
struct EntitySummary {
    std::string entity_kind;
    std::int64_t entity_id = 0;
    bool available = false;
    std::optional<std::int64_t> work_id;
    std::optional<std::int64_t> expert_id;
    std::string title;
};

struct JobState {
    std::int64_t id = 0;
    std::string status;
    std::optional<std::string> error;
};

// What has become of one inbox item.
struct InboxContinuity {
    std::int64_t inbox_id = 0;
    std::optional<std::int64_t> work_id;
    std::optional<EntitySummary> source;
    std::vector<std::int64_t> pending_ids;   // ascending
    std::vector<std::int64_t> deferred_ids;  // ascending
    std::vector<EntitySummary> destinations;
    std::optional<JobState> last_job;
};

Json to_json(const EntitySummary& summary);
Json to_json(const InboxContinuity& continuity);

EntitySummary summarize_entity(Connection& connection, std::string_view kind, std::int64_t id,
                               std::string_view fallback_title);

// Every inbox item in inbox order. Each source (contexts, citing proposals, expert
// notes, organize jobs) is read once for all items, so the cost grows with the sum of
// the items and the proposals, not their product.
std::vector<InboxContinuity> query_inbox_continuity(Connection& connection);
// The same as the reply's JSON text, as to_json of each would write it.
JsonText query_inbox_continuity_json(Connection& connection);
// One item; NotFound "inbox" when it does not exist.
InboxContinuity get_inbox_item_continuity(Connection& connection, std::int64_t inbox_id);

}  // namespace qalo
