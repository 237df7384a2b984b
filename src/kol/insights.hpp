#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The content token of a listed insight: SHA-256 of the row without its ids, its
// citations parsed and stripped of id keys, written with keys in byte order.
std::string insight_revision_token(const Json& row);

// Insights with the expert's name and their token; most recently changed first.
std::vector<Json> query_kol_insights(Connection& connection, std::optional<std::int64_t> expert_id);

// Records the user's verdict; the last review wins.
void set_kol_insight_review(Connection& connection, std::int64_t id, std::string_view status, std::string_view note);

}  // namespace qalo
