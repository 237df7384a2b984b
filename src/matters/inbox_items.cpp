/*
 * Keeps the inbox items: inserting, listing, searching and marking them as converted. The reads
 * share one column list, which is turned either into InboxItem values or directly into JSON text,
 * so the order of the columns ties the SQL, the row reader and the JSON table together. An item
 * moves from unprocessed to processed when it is marked. The marking does not test the earlier
 * state, so a conversion first calls take_unprocessed_inbox_item in the same transaction.
 */
#include "matters/inbox_items.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "util/time.hpp"
#include "works/project_relations.hpp"
#include "util/substring_search.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

// inbox_item_from_row and inbox_item_members read these columns by number, so adding or moving one
// means changing both. `rest` becomes part of the SQL text, which is why values go in as bound
// parameters.
std::string inbox_sql(std::string_view rest) {
    std::string text = "SELECT id, content, created_at, processed_at, converted_to_type, converted_to_id FROM inbox_items ";
    text += rest;
    return text;
}

// Two steps that belong together, the mark and the carried clinical link, so it has to run within
// a transaction.
void mark_converted(Connection& connection, std::int64_t id, std::string_view type, std::int64_t converted_id) {
    const int changed = connection.execute(
        "UPDATE inbox_items SET processed_at = ?1, converted_to_type = ?2, converted_to_id = ?3 WHERE id = ?4",
        unix_now(), type, converted_id, id);
    // No changed row means the id does not exist. Throwing here keeps the link from being carried
    // for a missing item.
    if (changed == 0) throw DbError::not_found("inbox_item");
    carry_inbox_clinical_link(connection, id, type, converted_id);
}

// The first term is 0 for unprocessed and 1 for processed items, which puts an old unprocessed
// item ahead of a newer processed one.
constexpr std::string_view inbox_order = "ORDER BY (processed_at IS NOT NULL), created_at DESC, id DESC";

// The members of to_json(inbox_item_from_row(row)) and their columns.
constexpr JsonColumn inbox_item_members[] = {
    {"id", 0, ColumnAs::integer},
    {"content", 1, ColumnAs::text},
    {"created_at", 2, ColumnAs::integer},
    {"processed_at", 3, ColumnAs::optional_integer},
    {"converted_to_type", 4, ColumnAs::optional_text},
    {"converted_to_id", 5, ColumnAs::optional_integer},
};

}  // namespace

Json to_json(const InboxItem& item) {
    Json j = Json::object();
    // Appends to the underlying object directly, so the members are written in the order given
    // here and no lookup for existing keys takes place. The names and order have to match
    // inbox_item_members, or the two JSON forms drift apart.
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(6);
    o.emplace_back("id", item.id);
    o.emplace_back("content", item.content);
    o.emplace_back("created_at", item.created_at);
    o.emplace_back("processed_at", item.processed_at ? Json(*item.processed_at) : Json(nullptr));
    o.emplace_back("converted_to_type", item.converted_to_type ? Json(*item.converted_to_type) : Json(nullptr));
    o.emplace_back("converted_to_id", item.converted_to_id ? Json(*item.converted_to_id) : Json(nullptr));
    return j;
}

InboxItem inbox_item_from_row(const Statement& r) {
    return InboxItem{r.get_int(0), r.get_text(1), r.get_int(2), r.get_opt_int(3), r.get_opt_text(4), r.get_opt_int(5)};
}

std::vector<InboxItem> query_inbox_items(Connection& connection) {
    Statement statement = connection.query(inbox_sql(inbox_order));
    return collect_rows(statement, inbox_item_from_row);
}

JsonText query_inbox_items_json(Connection& connection) {
    Statement statement = connection.query(inbox_sql(inbox_order));
    return json_array_of_rows(statement, inbox_item_members);
}

std::optional<InboxItem> get_inbox_item(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(inbox_sql("WHERE id = ?1"), id);
    if (!statement.step()) return std::nullopt;
    return inbox_item_from_row(statement);
}

InboxItem insert_inbox_item(Connection& connection, std::string_view content) {
    connection.execute("INSERT INTO inbox_items (content, created_at) VALUES (?1, ?2)", content, unix_now());
    // The row id belongs to this connection's latest insert, so no other insert may come between
    // these two lines. Reading back returns the row as the table holds it.
    auto item = get_inbox_item(connection, connection.last_insert_rowid());
    if (!item) throw DbError::not_found("inbox_item");
    return std::move(*item);
}

void mark_inbox_item_converted(Connection& connection, std::int64_t id, std::string_view converted_to_type,
                               std::int64_t converted_to_id) {
    // Within a conversion this joins the open transaction, so the mark becomes permanent only with
    // the caller's commit.
    JoinOrBeginTransaction transaction(connection);
    mark_converted(connection, id, converted_to_type, converted_to_id);
    transaction.commit();
}

JsonText query_unprocessed_inbox_items_json(Connection& connection) {
    Statement statement = connection.query(inbox_sql("WHERE processed_at IS NULL ORDER BY created_at DESC, id DESC"));
    return json_array_of_rows(statement, inbox_item_members);
}

std::vector<InboxItem> query_unprocessed_inbox_items(Connection& connection, std::uint32_t limit) {
    Statement statement = connection.query(
        inbox_sql("WHERE processed_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?1"),
        static_cast<std::int64_t>(limit));
    return collect_rows(statement, inbox_item_from_row);
}

std::vector<InboxItem> search_inbox_items(Connection& connection, std::string_view pattern, std::int64_t limit,
                                          const IndexMatch& match) {
    // Ties in created_at go to the lower id here, whereas the listings put the higher id first.
    constexpr std::string_view order = "(processed_at IS NOT NULL), created_at DESC, id";
    // Runs one leg of the search. `rows` is an SQL condition placed before the LIKE, so it must be
    // empty or end in a way that lets the LIKE follow, and `bound` is that leg's optional extra
    // parameter.
    const auto run = [&](const std::string& rows, const std::optional<std::string>& bound) {
        // The backslash is the escape sign: in the pattern, \% matches a literal percent sign,
        // while a bare % or _ still works as a wildcard.
        const std::string text =
            inbox_sql("WHERE " + rows + "content LIKE +?1 ESCAPE '\\'"
                     " ORDER BY " + std::string(order) + " LIMIT ?2");
        Statement statement = leg_query(connection, text, pattern, limit, bound);
        return collect_rows(statement, inbox_item_from_row);
    };
    return search_in_order_then_index(connection, "inbox_items", "inbox_items_search", order, limit, match, run);
}

// Only reads and tests. The item stays unprocessed until mark_inbox_item_converted runs, so the
// result holds only as long as the caller keeps its write transaction open.
InboxItem take_unprocessed_inbox_item(Connection& connection, std::int64_t inbox_id) {
    auto item = get_inbox_item(connection, inbox_id);
    if (!item) throw DbError::not_found("inbox_item");
    if (item->processed_at) throw Refusal("matters.inbox_already_processed", "这条收件箱内容已经处理，请勿重复转换");
    return std::move(*item);
}

}  // namespace qalo
