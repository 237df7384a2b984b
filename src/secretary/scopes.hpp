#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// Scope keys: "work:<id>", "inbox:<id>", "workspace:<id>", a record table name with
// ":<id>" (tasks, waiting_items, calendar_events, kol_notes, resume_points), or "loose".
// A set holds each key once, in ascending byte order.
using ScopeSet = std::set<std::string>;

// The signed 64-bit decimal id after the prefix ("+" or "-" allowed); none when the key
// has another prefix or the rest is not exactly such a number.
std::optional<std::int64_t> parse_scope_id(std::string_view scope, std::string_view prefix);

// The work an inbox item was captured into, else the scope of the record it was
// captured against, else its own "inbox:<id>".
std::string inbox_round_scope(Connection& connection, std::int64_t inbox_id);

// The scope of one record by kind ("work", "inbox", "task", "task_open",
// "task_completed", "waiting", "calendar", "kol_note", "resume", "resume_point"): its
// work, else the first non-work scope of an applied proposal that produced it, else its
// own record key (also for a record that is gone). Any other kind has none.
std::optional<std::string> entity_round_scope(Connection& connection, std::string_view kind, std::int64_t id);

// The candidate scopes of an analysis run; the first argument given decides (work,
// then inbox item, then workspace). With none, every global candidate mapped to the
// round that owns it, each once, in byte order. A candidate whose lookup fails is
// reported and left out rather than failing the list.
std::vector<std::string> query_round_scopes(Connection& connection, std::optional<std::int64_t> inbox_id,
                                            std::optional<std::int64_t> work_id,
                                            std::optional<std::int64_t> workspace_id);

// The scopes a proposal touches: its work, its target's scope, the scopes of its cited
// records; cited documents or workspaces count through their folder's works only when
// work and target gave nothing.
ScopeSet proposal_round_scopes(Connection& connection, std::string_view kind, std::optional<std::int64_t> target_id,
                               std::optional<std::int64_t> work_id, const Json& source_refs);

// The scopes of one item of the evidence snapshot or one user direction.
ScopeSet source_item_round_scopes(Connection& connection, const Json& item);

// The workspaces, by ascending id, whose own key or one of whose linked works' keys is
// listed.
std::vector<std::int64_t> expand_workspace_scopes(Connection& connection, const std::vector<std::string>& scopes);

// The table's name, ":" and the id; "work:<id>" and the like likewise.
std::string scope_key(std::string_view prefix, std::int64_t id);

}  // namespace qalo
