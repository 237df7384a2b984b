#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/index_match.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

class Connection;
class Statement;

// One row of `waiting_items`, columns in table order.
struct WaitingItem {
    std::int64_t id = 0;
    std::optional<std::int64_t> work_id;
    std::string title;
    std::string waiting_for;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> follow_up_at;
    std::string status;  // open, resolved
    std::optional<std::string> notes;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> resolved_at;
};

// What a writer sets; status and times are the store's.
struct WaitingFields {
    std::optional<std::int64_t> work_id;
    std::string title;
    std::string waiting_for;
    std::optional<std::int64_t> follow_up_at;
    std::optional<std::string> notes;
};

// Keys are the column names in table order, absent values as null.
Json to_json(const WaitingItem& item);
// The same members as in-memory values, keys in ascending byte order.
Json waiting_item_to_json_value(const WaitingItem& item);

// The columns in table order, as every read selects them.
WaitingItem waiting_item_from_row(const Statement& row);

// Store operations: one statement each (an insert also reads its row back), on the
// caller's connection and inside its transaction if any; they validate nothing.
std::optional<WaitingItem> get_waiting_item(Connection& connection, std::int64_t id);
// Unresolved first; within each group dated follow-ups first by date; ties by id.
std::vector<WaitingItem> query_waiting_items(Connection& connection, const std::optional<std::string>& status,
                                             std::optional<std::int64_t> work_id);
// The open items to follow up by `last` (inclusive), by follow-up time, then id.
JsonText query_due_open_waiting_json(Connection& connection, std::int64_t last);
// The same rows as the JSON array of their to_json records, written straight from the rows.
JsonText query_waiting_items_json(Connection& connection, const std::optional<std::string>& status,
                                  std::optional<std::int64_t> work_id);
// Born 'open' with created_at = updated_at = now, and started_at the given time or now.
// NotFound "waiting_item".
WaitingItem insert_waiting_item(Connection& connection, const WaitingFields& fields,
                                std::optional<std::int64_t> started_at = std::nullopt);
void update_waiting_item(Connection& connection, std::int64_t id, const WaitingFields& fields,
                         std::int64_t started_at);
// `pattern` is a complete LIKE pattern escaped with '\'.
std::vector<WaitingItem> search_waiting_items(Connection& connection, std::string_view pattern, std::int64_t limit,
    const IndexMatch& match = {});

}  // namespace qalo
