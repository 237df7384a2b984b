/*
 * Stores, lists, searches and edits the file paths attached to works, one row of work_file_refs
 * each. Every read selects the same column list and goes through one row mapper, so single reads,
 * lists and searches return equally filled records. Inserting reads the new row back through the
 * ordinary lookup by id. The functions open no transaction of their own, and the edits report a
 * missing row by throwing NotFound.
 */
#include "works/work_file_refs.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/time.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

// The order is fixed by ref_from_row, which reads by number: path is column 3 and pinned column 5.
// The trailing space lets callers append their WHERE clause.
constexpr std::string_view ref_columns =
    "SELECT id, work_id, workspace_id, path, label, pinned, created_at FROM work_file_refs ";

WorkFileRef ref_from_row(const Statement& row) {
    return WorkFileRef{row.get_int(0),  row.get_int(1),  row.get_opt_int(2), row.get_text(3),
                       row.get_opt_text(4), row.get_bool(5), row.get_int(6)};
}

std::vector<WorkFileRef> collect_refs(Statement& statement) {
    std::vector<WorkFileRef> refs;
    while (statement.step()) refs.push_back(ref_from_row(statement));
    return refs;
}

}  // namespace

Json to_json(const WorkFileRef& ref) {
    return Json{{"id", ref.id},
                {"work_id", ref.work_id},
                {"workspace_id", ref.workspace_id ? Json(*ref.workspace_id) : Json(nullptr)},
                {"path", ref.path},
                {"label", ref.label ? Json(*ref.label) : Json(nullptr)},
                {"pinned", ref.pinned},
                {"created_at", ref.created_at}};
}

std::vector<WorkFileRef> query_work_file_refs(Connection& connection, std::int64_t work_id) {
    Statement statement =
        connection.query(std::string(ref_columns) + "WHERE work_id = ?1 ORDER BY pinned DESC, id", work_id);
    return collect_refs(statement);
}

std::optional<WorkFileRef> get_work_file_ref(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(std::string(ref_columns) + "WHERE id = ?1", id);
    if (!statement.step()) return std::nullopt;
    return ref_from_row(statement);
}

// Neither the work nor the path is checked here. A new reference starts unpinned.
WorkFileRef insert_work_file_ref(Connection& connection, std::int64_t work_id,
                                 std::optional<std::int64_t> workspace_id, std::string_view path,
                                 const std::optional<std::string>& label) {
    connection.execute(
        "INSERT INTO work_file_refs (work_id, workspace_id, path, label, pinned, created_at) VALUES (?1, ?2, ?3, ?4, "
        "0, ?5)",
        work_id, workspace_id, path, label, unix_now());
    // last_insert_rowid belongs to the connection, so no other insert may run on it between the
    // statement above and this read.
    auto ref = get_work_file_ref(connection, connection.last_insert_rowid());
    if (!ref) throw DbError::not_found("work_file_ref");
    return std::move(*ref);
}

std::vector<WorkFileRef> search_work_file_refs(Connection& connection, std::string_view pattern, std::int64_t limit,
                                               const std::optional<std::string>& match) {
    // A match that is present but empty finds nothing and runs no statement; an absent one goes on
    // to the query.
    if (match && match->empty()) return {};
    // The outer parentheses keep the row condition in front applied to both the path and the label
    // test, since AND binds tighter than OR. The unary plus leaves the pattern's value unchanged.
    const std::string text = std::string(ref_columns) + "WHERE " + substring_search_rows("work_file_refs_search", match) +
                             "(path LIKE +?1 ESCAPE '\\' OR (label IS NOT NULL AND label LIKE +?1 ESCAPE '\\')) ORDER BY "
                             "pinned DESC, id LIMIT ?2";
    Statement statement = leg_query(connection, text, pattern, limit, match);
    return collect_refs(statement);
}

void update_work_file_ref(Connection& connection, std::int64_t id, const std::optional<std::string>& label,
                          bool pinned) {
    // Both columns are overwritten, so a caller changing only the pin must pass the current label
    // as well. SQLite counts a matched row even when its values stay the same, so 0 means that no
    // such id exists.
    if (connection.execute("UPDATE work_file_refs SET label = ?1, pinned = ?2 WHERE id = ?3", label,
                           static_cast<std::int64_t>(pinned ? 1 : 0), id) == 0) {
        throw DbError::not_found("work_file_ref");
    }
}

void delete_work_file_ref(Connection& connection, std::int64_t id) {
    if (connection.execute("DELETE FROM work_file_refs WHERE id = ?1", id) == 0) {
        throw DbError::not_found("work_file_ref");
    }
}

}  // namespace qalo
