/*
 * Deletes an expert and the rows that hang on it, in one transaction. The order carries the logic:
 * confirm the request, collect the source ids while their rows still exist, mark them as deleted,
 * then remove materials and rows.
 */
#include "kol/expert_deletion.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "knowledge/deleted_sources.hpp"
#include "materials/material_rows.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Appends ids as "kind:id", such as "kol_note:12", the form in which the sources are marked. The
// query must return the id in its first column.
void collect_ids(Connection& connection, std::string_view sql, std::int64_t expert_id, std::string_view kind,
                 std::vector<std::string>& ids) {
    auto statement = connection.query(sql, expert_id);
    while (statement.step()) ids.push_back(fmt::format("{}:{}", kind, statement.get_int(0)));
}

}  // namespace

void delete_kol_expert_records(Connection& connection, std::int64_t id, std::string_view confirmation_name,
                               std::int64_t expected_revision) {
    WriteTransaction transaction = begin_immediate(connection);
    // One query tests id, name and revision together, so a missing expert, a different name and a
    // stale revision end in the same refusal. Surrounding white space in the typed name is
    // ignored.
    if (connection
            .query_int("SELECT EXISTS(SELECT 1 FROM kol_experts WHERE id=?1 AND name=?2 AND revision=?3)", id,
                       trim_white_space(confirmation_name), expected_revision)
            .value_or(0) == 0) {
        throw Refusal("kol.expert_deletion_stale", "专家名称不一致、资料已更新或已删除，请刷新后重新确认");
    }
    std::vector<std::string> sources{fmt::format("expert:{}", id)};
    collect_ids(connection, "SELECT id FROM kol_notes WHERE expert_id=?1", id, "kol_note", sources);
    collect_ids(connection, "SELECT id FROM kol_insights WHERE expert_id=?1", id, "kol_insight", sources);
    mark_knowledge_sources_deleted(connection, sources);
    remove_expert_materials(connection, id);
    // Actions and insights are also found through their draft, so they must go before the drafts,
    // and the expert goes last. The tasks, events and other records that the actions point to are
    // not touched by these statements.
    for (const char* sql : {
             "DELETE FROM kol_actions WHERE expert_id=?1 OR draft_id IN(SELECT id FROM kol_drafts WHERE expert_id=?1)",
             "DELETE FROM kol_insights WHERE expert_id=?1 OR draft_id IN(SELECT id FROM kol_drafts WHERE expert_id=?1)",
             "DELETE FROM kol_drafts WHERE expert_id=?1",
             "DELETE FROM kol_notes WHERE expert_id=?1",
             "DELETE FROM kol_experts WHERE id=?1",
         }) {
        connection.execute(sql, id);
    }
    commit_transaction(transaction);
}

}  // namespace qalo
