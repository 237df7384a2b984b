/*
 * Reads notes and insights as Json rows in two shapes: a whole list that workspaces can narrow,
 * and a capped head with a count of what was left out. Both are built from the same table and
 * filter strings, so the key statements walk the same rows in the same order as the full ones. The
 * head steps through keys and reads a row's texts just when the callback or the answer needs them.
 * In both paths an insight must pass the citation check before it is marked and handed out.
 */
#include "kol/expert_evidence_list.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "knowledge/deleted_sources.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Each statement in parts: its columns, its tables, its filter and order.
constexpr std::string_view notes_columns =
    "SELECT n.id,n.expert_id,e.name,e.institution,e.department,n.work_id,n.content,n.occurred_at,"
    "(SELECT json_group_array(work_id) FROM kol_projects p WHERE p.expert_id=n.expert_id) AS candidate_project_ids ";
constexpr std::string_view notes_from = "FROM kol_notes n JOIN kol_experts e ON e.id=n.expert_id ";
// ?1 is a JSON array of workspace ids, ?2 the limit and ?3 a JSON array of work ids; a null ?1 or
// ?3 turns its filter off. A note without a work fails the workspace filter, since null is in no
// list, but passes ?3 through the typeof test, so that the caller can decide on it.
constexpr std::string_view notes_where =
    "WHERE e.archived=0 AND (?1 IS NULL OR n.work_id IN(SELECT work_id FROM work_workspace_links WHERE workspace_id "
    "IN(SELECT value FROM json_each(?1)))) AND (?3 IS NULL OR typeof(n.work_id)!='integer' OR n.work_id IN(SELECT "
    "value FROM json_each(?3))) ORDER BY n.created_at DESC,n.id DESC LIMIT ?2";

constexpr std::string_view insights_columns =
    "SELECT i.id,i.expert_id,e.name,e.institution,e.department,k.work_id,i.title,i.observation,i.implication,"
    "i.status,i.review_note,i.citations_json,i.updated_at ";
// The left joins keep an insight whose expert row is gone and one whose expert has no linked work;
// an inner join would drop both.
constexpr std::string_view insights_from =
    "FROM kol_insights i LEFT JOIN kol_experts e ON e.id=i.expert_id LEFT JOIN kol_projects k ON "
    "k.expert_id=i.expert_id ";
constexpr std::string_view insights_where =
    "WHERE i.status!='dismissed' AND (e.archived=0 OR e.id IS NULL) AND (?1 IS NULL OR k.work_id IN(SELECT work_id "
    "FROM work_workspace_links WHERE workspace_id IN(SELECT value FROM json_each(?1)))) AND (?3 IS NULL OR "
    "typeof(k.work_id)!='integer' OR k.work_id IN(SELECT value FROM json_each(?3))) ORDER BY i.updated_at DESC,i.id "
    "DESC LIMIT ?2";

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) out += part;
    return out;
}

const std::string notes_sql = joined({notes_columns, notes_from, notes_where});
const std::string insights_sql = joined({insights_columns, insights_from, insights_where});
// The keys of the same rows in the same order, and one row by its key: a long list is
// sorted and filtered without its texts.
const std::string note_keys_sql =
    joined({"SELECT n.id,NULL,typeof(n.work_id)='integer',NULL ", notes_from, notes_where});
// Needs no filter, because the id comes from a key statement that has applied it.
const std::string note_row_sql = joined({notes_columns, notes_from, "WHERE n.id=?1"});
const std::string insight_keys_sql =
    joined({"SELECT i.id,k.rowid,typeof(k.work_id)='integer',i.citations_json ", insights_from, insights_where});
// The project rowid tells apart the rows of an insight that comes once per work. IS, unlike =,
// also matches null with null, which is the key of an insight without a linked work.
const std::string insight_row_sql = joined({insights_columns, insights_from, "WHERE i.id=?1 AND k.rowid IS ?2"});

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
    // No ids and an empty list differ: none binds null and reads everything, while an empty list
    // becomes "[]" and matches no work.
    const SqlParam filter = workspace_ids ? SqlParam(Json(*workspace_ids).dump()) : SqlParam(nullptr);
    // SQLite takes a negative LIMIT as no limit.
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
    const std::string filter = Json(works).dump();
    // An insight comes once per linked work with the same citations: each text is checked once.
    std::map<std::string, bool, std::less<>> cited;
    const auto available = [&](const Statement& keys) {
        const std::string text = keys.get_opt_text(3).value_or("[]");
        const auto [it, added] = cited.try_emplace(text);
        if (added) it->second = citations_available(connection, Json{{"citations_json", text}});
        return it->second;
    };
    const auto visit = [&](const std::string& keys_sql, const std::string& row_sql, bool insight) {
        // The work ids go in as ?3, so SQL drops items of other works before their texts are read.
        Statement keys = connection.query(keys_sql, nullptr, std::int64_t{-1}, filter);
        while (keys.step()) {
            if (insight && !available(keys)) continue;
            const auto row = [&] {
                std::vector<Json> rows =
                    insight ? query_json_rows(connection, row_sql, {keys.get_int(0), keys.is_null(1) ? SqlParam(nullptr)
                                                                                                  : SqlParam(keys.get_int(1))})
                            : query_json_rows(connection, row_sql, {keys.get_int(0)});
                // The key was just read, so a row that is missing now is an error and not an end
                // of the list.
                if (rows.empty()) throw DbError::no_row();
                if (insight) mark_insight(rows.front());
                return std::move(rows.front());
            };
            std::optional<Json> item;
            // Column 2 says whether the work id is an integer. Such a row has passed the works
            // filter in SQL already, so only the others are read early and shown to the callback.
            if (!keys.get_bool(2)) {
                item = row();
                if (!keep(*item)) continue;
            }
            // The cap is tested after the filter and shared by both visits, notes first. With a
            // cap of 2 and 5 items that stay, two are answered and left_out is 3; an item with an
            // integer work id past the cap is counted without reading its row.
            if (out.items.size() >= cap) {
                ++out.left_out;
                continue;
            }
            out.items.push_back(item ? std::move(*item) : row());
        }
    };
    visit(note_keys_sql, note_row_sql, false);
    visit(insight_keys_sql, insight_row_sql, true);
    return out;
}

}  // namespace qalo
