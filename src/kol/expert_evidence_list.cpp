#include "kol/expert_evidence_list.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "db/json_rows.hpp"
#include "knowledge/deleted_sources.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::string_view notes_sql =
    "SELECT n.id,n.expert_id,e.name,e.institution,e.department,n.work_id,n.content,n.occurred_at,"
    "(SELECT json_group_array(work_id) FROM kol_projects p WHERE p.expert_id=n.expert_id) AS candidate_project_ids "
    "FROM kol_notes n JOIN kol_experts e ON e.id=n.expert_id WHERE e.archived=0 AND (?1 IS NULL OR n.work_id "
    "IN(SELECT work_id FROM work_workspace_links WHERE workspace_id IN(SELECT value FROM json_each(?1)))) AND (?3 IS "
    "NULL OR typeof(n.work_id)!='integer' OR n.work_id IN(SELECT value FROM json_each(?3))) "
    "ORDER BY n.created_at DESC,n.id DESC LIMIT ?2";

constexpr std::string_view insights_sql =
    "SELECT i.id,i.expert_id,e.name,e.institution,e.department,k.work_id,i.title,i.observation,i.implication,"
    "i.status,i.review_note,i.citations_json,i.updated_at FROM kol_insights i LEFT JOIN kol_experts e ON "
    "e.id=i.expert_id LEFT JOIN kol_projects k ON k.expert_id=i.expert_id WHERE i.status!='dismissed' AND "
    "(e.archived=0 OR e.id IS NULL) AND (?1 IS NULL OR k.work_id IN(SELECT work_id FROM work_workspace_links "
    "WHERE workspace_id IN(SELECT value FROM json_each(?1)))) AND (?3 IS NULL OR typeof(k.work_id)!='integer' OR "
    "k.work_id IN(SELECT value FROM json_each(?3))) ORDER BY i.updated_at DESC,i.id DESC LIMIT ?2";

constexpr std::size_t insight_text_chars = 1000;

void mark_insight(Json& insight) {
    insight["source_type"] = "kol_insight";
    for (const char* key : {"observation", "implication", "review_note"}) {
        Json& text = insight[key];
        if (text.is_string()) text = std::string(take_chars(text.get_ref<const std::string&>(), insight_text_chars));
    }
}

}  // namespace

std::vector<Json> query_expert_evidence(Connection& connection, const std::optional<std::vector<std::int64_t>>& workspace_ids,
                                        bool bounded) {
    const SqlParam filter = workspace_ids ? SqlParam(Json(*workspace_ids).dump()) : SqlParam(nullptr);
    std::vector<Json> rows =
        query_json_rows(connection, notes_sql, {filter, std::int64_t{bounded ? 51 : -1}, nullptr});
    std::vector<Json> insights =
        query_json_rows(connection, insights_sql, {filter, std::int64_t{bounded ? 31 : -1}, nullptr});
    rows.reserve(rows.size() + insights.size());
    for (Json& insight : insights) {
        if (!citations_available(connection, insight)) continue;
        mark_insight(insight);
        rows.push_back(std::move(insight));
    }
    return rows;
}

ExpertEvidenceHead query_expert_evidence_head(Connection& connection, const std::vector<std::int64_t>& works,
                                              const std::function<bool(const Json&)>& keep, std::size_t cap) {
    ExpertEvidenceHead out;
    const std::vector<SqlParam> params{nullptr, std::int64_t{-1}, Json(works).dump()};
    // An insight comes once per linked work with the same citations: each text is checked once.
    std::map<std::string, bool, std::less<>> cited;
    const auto available = [&](const JsonRow& row) {
        const Json citations = row.member("citations_json");
        const std::string text = citations.is_string() ? citations.get<std::string>() : "[]";
        const auto [it, added] = cited.try_emplace(text);
        if (added) it->second = citations_available(connection, Json{{"citations_json", text}});
        return it->second;
    };
    const auto visit = [&](const JsonRow& row, bool insight) {
        if (insight && !available(row)) return;
        std::optional<Json> item;
        if (!row.member("work_id").is_number_integer()) {
            item = row.object();
            if (insight) mark_insight(*item);
            if (!keep(*item)) return;
        }
        if (out.items.size() >= cap) {
            ++out.left_out;
            return;
        }
        if (!item) {
            item = row.object();
            if (insight) mark_insight(*item);
        }
        out.items.push_back(std::move(*item));
    };
    visit_json_rows(connection, notes_sql, params, [&](const JsonRow& row) { visit(row, false); });
    visit_json_rows(connection, insights_sql, params, [&](const JsonRow& row) { visit(row, true); });
    return out;
}

}  // namespace qalo
