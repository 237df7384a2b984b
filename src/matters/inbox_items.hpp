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

// One quick capture. It is unprocessed (`processed_at` null) until a conversion or a
// confirmed proposal marks it with what it became.
struct InboxItem {
    std::int64_t id = 0;
    std::string content;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> processed_at;
    std::optional<std::string> converted_to_type;
    std::optional<std::int64_t> converted_to_id;
};

Json to_json(const InboxItem& item);
InboxItem inbox_item_from_row(const Statement& row);

// Unprocessed first, newest first within each group, ties by higher id.
std::vector<InboxItem> query_inbox_items(Connection& connection);
// The same rows as the JSON array of their to_json records, written straight from the rows.
JsonText query_inbox_items_json(Connection& connection);
std::optional<InboxItem> get_inbox_item(Connection& connection, std::int64_t id);
// NotFound "inbox_item" when the read-back fails.
InboxItem insert_inbox_item(Connection& connection, std::string_view content);
// Marks the item processed and carries its clinical link to the new record. Joins the
// caller's transaction, or opens its own in autocommit mode. Tests nothing about
// `processed_at`: callers check with `take_unprocessed_inbox_item` first.
void mark_inbox_item_converted(Connection& connection, std::int64_t id, std::string_view converted_to_type,
                               std::int64_t converted_to_id);
std::vector<InboxItem> query_unprocessed_inbox_items(Connection& connection, std::uint32_t limit);
// Every unprocessed item, newest first (created_at, then id, descending).
JsonText query_unprocessed_inbox_items_json(Connection& connection);
std::vector<InboxItem> search_inbox_items(Connection& connection, std::string_view pattern, std::int64_t limit,
    const IndexMatch& match = {});

// The item, when it exists and is unprocessed: NotFound "inbox_item", or Migration
// "这条收件箱内容已经处理，请勿重复转换". Conversions call it inside their write
// transaction, so that two conversions racing on separate connections cannot both pass.
InboxItem take_unprocessed_inbox_item(Connection& connection, std::int64_t inbox_id);

}  // namespace qalo
