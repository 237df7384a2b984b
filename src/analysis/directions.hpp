#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "secretary/scopes.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;

struct UserDirections {
    std::vector<Json> items;    // at most 280, balanced across scopes
    std::uint32_t omitted = 0;  // scoped directions not taken
};

inline constexpr std::size_t max_user_directions = 280;

// The user's own statements (captures with context, notes on decisions, assessments of
// expert insights), each with its round scopes, kept to the filter when one is given.
// Directions are queued under their smallest scope and taken one per scope per round,
// so one busy project cannot crowd out the others.
UserDirections collect_user_directions(Connection& connection, const std::optional<ScopeSet>& filter);

// One read of the directions with all their round scopes, for a run that takes them
// under several filters.
struct ScopedDirection {
    Json direction;
    ScopeSet scopes;
};
std::vector<ScopedDirection> read_user_directions(Connection& connection);
UserDirections take_user_directions(const std::vector<ScopedDirection>& read, const std::optional<ScopeSet>& filter);

}  // namespace qalo
