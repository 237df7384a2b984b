/*
 * Merges the works a caller picked with those linked to an expert, then passes the union through
 * `validate_project_ids`, so picked and linked ids meet the same checks.
 */
#include "qa/scope.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "kol/experts.hpp"
#include "util/json_reader.hpp"

namespace qalo {

KnowledgeScope resolve_knowledge_scope(Connection& connection, std::vector<std::int64_t> work_ids,
                                       std::optional<std::int64_t> expert_id) {
    KnowledgeScope scope;
    if (expert_id) {
        // A failed read of the name ends like a missing row: the name stays empty and the
        // not-found error below is thrown instead of the database's own.
        try {
            scope.expert_name = connection.query_text("SELECT name FROM kol_experts WHERE id=?1", *expert_id);
        } catch (const std::exception&) {
            scope.expert_name.reset();
        }
        if (!scope.expert_name) throw DbError::not_found("专家范围已失效，请重新选择");
        for (const Json& row : query_json_rows(connection, "SELECT work_id FROM kol_projects WHERE expert_id=?1", {*expert_id})) {
            if (const auto id = json_int64(row["work_id"])) work_ids.push_back(*id);
        }
    }
    scope.work_ids = validate_project_ids(connection, std::move(work_ids));
    return scope;
}

}  // namespace qalo
