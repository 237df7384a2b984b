/*
 * Reads and writes the works table and holds the checks that decide whether something may be
 * attached to a work. Rows become Work records or, for long lists, JSON text written without
 * building the records; both ways depend on one shared column order. Writers take the connection
 * they are given and throw NotFound when no row matches. The checks read the work's current state
 * and refuse missing or archived works, each with the error type its callers expect.
 */
#include "works/works.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "db/shared_connection.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

// work_from_row and work_members both address these columns by number, so a new column belongs at
// the end; inserting one in the middle shifts the rest in both places.
constexpr std::string_view work_columns =
    "id, title, status, summary, created_at, updated_at, archived_at, revision, category";

Work work_from_row(const Statement& row) {
    Work work;
    work.id = row.get_int(0);
    work.title = row.get_text(1);
    work.status = row.get_text(2);
    work.summary = row.get_opt_text(3);
    work.created_at = row.get_int(4);
    work.updated_at = row.get_int(5);
    work.archived_at = row.get_opt_int(6);
    work.revision = row.get_int(7);
    work.category = row.get_opt_text(8);
    return work;
}

// The members of to_json(work_from_row(row)) and their columns (selected in another order).
constexpr JsonColumn work_members[] = {
    {"id", 0, ColumnAs::integer},
    {"title", 1, ColumnAs::text},
    {"revision", 7, ColumnAs::integer},
    {"status", 2, ColumnAs::text},
    {"summary", 3, ColumnAs::optional_text},
    {"category", 8, ColumnAs::optional_text},
    {"created_at", 4, ColumnAs::integer},
    {"updated_at", 5, ColumnAs::integer},
    {"archived_at", 6, ColumnAs::optional_integer},
};

// Without a status all works are listed, archived ones included. The status is bound as a value,
// while only the constant column list is formatted into the text.
Statement works_statement(Connection& connection, const std::optional<std::string>& status) {
    if (!status) return connection.query(fmt::format("SELECT {} FROM works ORDER BY updated_at DESC", work_columns));
    return connection.query(fmt::format("SELECT {} FROM works WHERE status = ?1 ORDER BY updated_at DESC", work_columns),
                            *status);
}

}  // namespace

Json to_json(const Work& work) {
    // Lists of thousands of works: fill the object's entries directly, in key order,
    // instead of searching for each key on insertion.
    Json object(Json::value_t::object);
    // Works because Json's object type derives from a vector of key and value pairs. Adding to
    // that vector skips the duplicate check, so each key must be written exactly once here.
    auto& entries = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
    // One slot for each entry below, so the vector does not reallocate; raise it when a member is
    // added, and add the member to work_members too.
    entries.reserve(9);
    entries.emplace_back("id", work.id);
    entries.emplace_back("title", work.title);
    entries.emplace_back("revision", work.revision);
    entries.emplace_back("status", work.status);
    entries.emplace_back("summary", work.summary ? Json(*work.summary) : Json(nullptr));
    entries.emplace_back("category", work.category ? Json(*work.category) : Json(nullptr));
    entries.emplace_back("created_at", work.created_at);
    entries.emplace_back("updated_at", work.updated_at);
    entries.emplace_back("archived_at", work.archived_at ? Json(*work.archived_at) : Json(nullptr));
    return object;
}

// An exact, case-sensitive comparison: "done" passes, "Done" and an empty text do not.
bool is_work_status(std::string_view status) {
    constexpr std::array<std::string_view, 5> statuses{"active", "paused", "waiting", "done", "archived"};
    for (std::string_view s : statuses) {
        if (s == status) return true;
    }
    return false;
}

// The given order decides, and paused or waiting works qualify: done, paused, active yields the
// paused one. The list is taken by value so that the match can be moved out of it.
std::optional<Work> skip_archived_or_done(std::vector<Work> works) {
    for (auto& work : works) {
        if (work.status != "archived" && work.status != "done") return std::move(work);
    }
    return std::nullopt;
}

std::optional<Work> get_work(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(fmt::format("SELECT {} FROM works WHERE id = ?1", work_columns), id);
    if (!statement.step()) return std::nullopt;
    return work_from_row(statement);
}

std::vector<Work> query_works(Connection& connection, const std::optional<std::string>& status) {
    Statement statement = works_statement(connection, status);
    return collect_rows(statement, work_from_row);
}

// Shares its statement with query_works, so both give the same rows in the same order.
JsonText query_works_json(Connection& connection, const std::optional<std::string>& status) {
    Statement statement = works_statement(connection, status);
    return json_array_of_rows(statement, work_members);
}

Work insert_work(Connection& connection, std::string_view title, std::string_view status) {
    // ?3 is used twice, so both times are equal in a new work. Columns not named here get their
    // values from the schema, which is why the row is read back instead of being built from the
    // arguments.
    connection.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", title,
                       status, unix_now());
    auto work = get_work(connection, connection.last_insert_rowid());
    if (!work) throw DbError::not_found("work");
    return std::move(*work);
}

// Replaces title, status and summary together, so the caller passes all three even to change one.
// archived_at is not written here; archive_work sets it.
void update_work(Connection& connection, std::int64_t id, std::string_view title, std::string_view status,
                 const std::optional<std::string>& summary) {
    const int changed =
        connection.execute("UPDATE works SET title = ?1, status = ?2, summary = ?3, updated_at = ?4 WHERE id = ?5",
                           title, status, summary, unix_now(), id);
    if (changed == 0) throw DbError::not_found("work");
}

// Archiving an already archived work succeeds and moves both times forward to now.
void archive_work(Connection& connection, std::int64_t id) {
    const int changed = connection.execute(
        "UPDATE works SET status = 'archived', archived_at = ?1, updated_at = ?1 WHERE id = ?2", unix_now(), id);
    if (changed == 0) throw DbError::not_found("work");
}

std::vector<Work> search_works(Connection& connection, std::string_view pattern, std::int64_t limit,
                               const IndexMatch& match) {
    // One text serves both the statement below and search_in_order_then_index, so the two cannot
    // disagree on the order.
    constexpr std::string_view order = "updated_at DESC, id";
    const auto run = [&](const std::string& rows, const std::optional<std::string>& bound) {
        // The row condition stands directly before the parenthesis, so it has to be empty or end
        // in a connective such as AND. The parentheses then make it apply to the title and the
        // summary alike.
        const std::string text =
            fmt::format("SELECT {} FROM works WHERE {}(title LIKE +?1 ESCAPE '\\' OR (summary IS NOT NULL AND summary "
                        "LIKE +?1 ESCAPE '\\')) ORDER BY {} LIMIT ?2",
                        work_columns, rows, order);
        Statement statement = leg_query(connection, text, pattern, limit, bound);
        return collect_rows(statement, work_from_row);
    };
    return search_in_order_then_index(connection, "works", "works_search", order, limit, match, run);
}

void check_item_work_target(Connection& connection, std::string_view kind, std::optional<std::int64_t> work_id) {
    // A progress point needs a work, while a task, waiting item or calendar event may stand alone:
    // "task" without a work passes, "resume_point" without one is refused.
    if (kind == "resume_point") {
        if (!work_id) throw Refusal("works.work_required", "请先选择要归入的长期项目");
    } else if (kind != "task" && kind != "waiting" && kind != "calendar") {
        // Other kinds leave here unchecked, even when they come with a work id.
        return;
    }
    if (!work_id) return;
    const auto work = get_work(connection, *work_id);
    if (!work) throw Refusal("works.work_missing", "所选项目已不存在，请重新选择项目或设为独立事项");
    // Only archived works are refused; a done work still accepts items.
    if (work->status == "archived") throw Refusal("works.work_archived", "所选项目已归档，请选择其他项目或先恢复项目");
}

void validate_work_or_workspace_scope(Connection& connection, std::optional<std::int64_t> workspace_id,
                                      std::optional<std::int64_t> work_id) {
    if (workspace_id) {
        if (connection.query_int("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1)", *workspace_id).value_or(0) ==
            0) {
            throw DbError::not_found("workspace");
        }
        // An existing workspace is enough alone. When a work is given as well, control goes on and
        // the work must pass too; with neither, the next line refuses.
        if (!work_id) return;
    }
    if (!work_id) throw Refusal("works.work_or_directory_required", "请选择项目或工作目录");
    const auto work = get_work(connection, *work_id);
    // A missing and an archived work give the same error, so the caller cannot tell them apart.
    if (!work || work->status == "archived") throw DbError::not_found("active work");
}

std::optional<std::string> work_status(Connection& connection, std::int64_t work_id) {
    return connection.query_text("SELECT status FROM works WHERE id = ?1", work_id);
}

void ensure_work_open(SharedConnection& db, std::optional<std::int64_t> work_id) {
    if (!work_id) return;
    // The status is copied out of the closure, so both errors below are thrown after run_db has
    // returned. The answer holds for the moment of this read only.
    const auto status = run_db(db, [&](Connection& c) { return work_status(c, *work_id); });
    if (!status) throw CommandError("work_id 无效：Work 不存在");
    if (*status == "archived") throw CommandError("work_id 对应的 Work 已归档");
}

}  // namespace qalo
