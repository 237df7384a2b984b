/*
 * Deletes one record and settles what refers to it. The kind is mapped to a table, the row must
 * exist, its knowledge source is marked, its proposals are closed and the row itself goes last.
 * One entry point relies on the caller's transaction; the other wraps the same steps in its own.
 */
#include "matters/record_deletion.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "knowledge/deleted_sources.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// The closed mapping from record kinds to their tables.
std::optional<std::string_view> record_table(std::string_view kind) {
    struct Entry {
        std::string_view kind, table;
    };
    static constexpr Entry tables[] = {{"task", "tasks"},
                                       {"inbox", "inbox_items"},
                                       {"waiting", "waiting_items"},
                                       {"calendar", "calendar_events"},
                                       {"resume_point", "resume_points"}};
    for (const Entry& entry : tables) {
        if (entry.kind == kind) return entry.table;
    }
    return std::nullopt;
}

}  // namespace

void delete_record_and_close_proposals(Connection& connection, std::string_view kind, std::int64_t id) {
    // The table name becomes SQL text, so it may come only from the fixed mapping, never from the
    // given kind.
    const auto table = record_table(kind);
    if (!table) throw Refusal("matters.record_kind_unsupported", "不支持的记录类型");
    if (connection.query_int(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1)", *table), id).value_or(0) == 0) {
        throw DbError::not_found("记录");
    }
    mark_knowledge_sources_deleted(connection, {fmt::format("{}:{}", kind, id)});
    // Skipping rows already 'deleted' preserves their decided_at. In the last condition kind and
    // target_id are the proposal's own columns, which reaches pending updates that have no outcome
    // row yet.
    connection.execute(
        "UPDATE ai_proposals SET status='deleted',decided_at=?1,updated_at=MAX(updated_at+1,?1) WHERE "
        "status<>'deleted' AND (id IN (SELECT proposal_id FROM ai_proposal_outcomes WHERE kind=?2 AND target_id=?3) "
        "OR (status='pending' AND operation='update' AND kind=?2 AND target_id=?3))",
        unix_now(), kind, id);
    connection.execute(fmt::format("DELETE FROM {} WHERE id=?1", *table), id);
}

void delete_record_with_proposals(Connection& connection, std::string_view kind, std::int64_t id) {
    WriteTransaction transaction = begin_immediate(connection);
    delete_record_and_close_proposals(connection, kind, id);
    commit_transaction(transaction);
}

}  // namespace qalo
