/*
 * Stores the resume points of a work, which are notes on its current state, next step and things
 * to remember, and reads them back by work, as the latest one or by text search. Rows are only
 * added here, so the newest by created_at stands for the present. All reads share one column list
 * and one row mapper.
 */
#include "works/resume_points.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/time.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

// The column order must match the indexes in point_from_row; the caller's text follows the table
// name directly.
std::string point_sql(std::string_view rest) {
    std::string text = "SELECT id, work_id, current_state, next_step, remember, source, created_at FROM resume_points ";
    text += rest;
    return text;
}

ResumePoint point_from_row(const Statement& r) {
    return ResumePoint{r.get_int(0), r.get_int(1), r.get_text(2), r.get_text(3), r.get_text(4), r.get_text(5),
                       r.get_int(6)};
}

}  // namespace

Json to_json(const ResumePoint& p) {
    Json j = Json::object();
    // Fills the object's underlying sequence directly, which keeps the keys in this order and
    // skips the search for duplicates, so each key must be added once only.
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(7);
    o.emplace_back("id", p.id);
    o.emplace_back("work_id", p.work_id);
    o.emplace_back("current_state", p.current_state);
    o.emplace_back("next_step", p.next_step);
    o.emplace_back("remember", p.remember);
    o.emplace_back("source", p.source);
    o.emplace_back("created_at", p.created_at);
    return j;
}

std::vector<ResumePoint> query_resume_points_for_work(Connection& connection, std::int64_t work_id) {
    Statement statement = connection.query(point_sql("WHERE work_id = ?1 ORDER BY created_at DESC, id DESC"), work_id);
    return collect_rows(statement, point_from_row);
}

std::optional<ResumePoint> get_latest_resume_point(Connection& connection, std::int64_t work_id) {
    // Uses the same order as the full list, so this is that list's first entry; id decides between
    // points with equal times.
    Statement statement =
        connection.query(point_sql("WHERE work_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1"), work_id);
    if (!statement.step()) return std::nullopt;
    return point_from_row(statement);
}

// Any failure, a database error included, reads as no point. Use get_latest_resume_point where the
// difference matters.
std::optional<ResumePoint> query_latest_resume_point(Connection& connection, std::int64_t work_id) noexcept {
    try {
        return get_latest_resume_point(connection, work_id);
    } catch (...) {
        return std::nullopt;
    }
}

ResumePoint insert_resume_point(Connection& connection, std::int64_t work_id, std::string_view current_state,
                                std::string_view next_step, std::string_view remember, std::string_view source) {
    connection.execute(
        "INSERT INTO resume_points (work_id, current_state, next_step, remember, source, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        work_id, current_state, next_step, remember, source, unix_now());
    // The row id belongs to the connection's latest insert, so no other insert may come between
    // these two statements.
    Statement statement = connection.query(point_sql("WHERE id = ?1"), connection.last_insert_rowid());
    if (!statement.step()) throw DbError::not_found("resume_point");
    return point_from_row(statement);
}

std::vector<ResumePoint> search_resume_points(Connection& connection, std::string_view pattern, std::int64_t limit,
                                              const std::optional<std::string>& match) {
    // An empty match ends the search with no results, while an absent one goes on to the query.
    if (match && match->empty()) return {};
    // The parentheses make the condition in front apply to all three columns. The unary plus
    // leaves the pattern's value alone but keeps SQLite from using its LIKE optimization.
    // Wildcards must come with the pattern, and a literal percent sign needs a backslash before
    // it.
    const std::string text =
        point_sql("WHERE " + substring_search_rows("resume_points_search", match) +
                  "(current_state LIKE +?1 ESCAPE '\\' OR next_step LIKE +?1 ESCAPE '\\' OR remember LIKE +?1 ESCAPE "
                  "'\\') ORDER BY created_at DESC, id LIMIT ?2");
    Statement statement = leg_query(connection, text, pattern, limit, match);
    return collect_rows(statement, point_from_row);
}

}  // namespace qalo
