/*
 * Lists insights with a token computed from their content, and records the user's verdict on one.
 * The token is not stored but derived anew from each row that is read, so a review that changes
 * the status or the note also changes the token in the next listing.
 */
#include "kol/insights.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "db/optional_param.hpp"
#include "util/coded_error.hpp"
#include "util/hash.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Walks objects and arrays to every depth, since a citation may hold ids inside nested values.
// Other values are left as they are.
void strip_id_keys(nlohmann::json& value) {
    static constexpr std::string_view id_keys[] = {"source_id",  "entity_id",  "workspace_id", "material_id",
                                                   "segment_id", "expert_id", "work_id"};
    if (value.is_object()) {
        for (const std::string_view key : id_keys) value.erase(std::string(key));
        for (auto& member : value) strip_id_keys(member);
    } else if (value.is_array()) {
        for (auto& item : value) strip_id_keys(item);
    }
}

}  // namespace

std::string insight_revision_token(const Json& row) {
    // The unordered json keeps its keys in byte order at every depth.
    nlohmann::json object = nlohmann::json::parse(row.dump());
    // These keys are dropped so that the same content gives the same token whatever its row ids or
    // the expert's current name.
    for (const char* key : {"id", "draft_id", "expert_id", "name", "insight_revision"}) object.erase(key);
    const auto citations = object.find("citations_json");
    if (citations != object.end() && citations->is_string()) {
        // Parses without throwing: a citation text that is not valid JSON counts as null, so one
        // bad row cannot fail the whole listing.
        nlohmann::json parsed = nlohmann::json::parse(citations->get<std::string>(), nullptr, false);
        if (parsed.is_discarded()) parsed = nullptr;
        strip_id_keys(parsed);
        *citations = std::move(parsed);
    }
    return sha256_hex(object.dump());
}

std::vector<Json> query_kol_insights(Connection& connection, std::optional<std::int64_t> expert_id) {
    std::vector<Json> rows = query_json_rows(
        connection,
        "SELECT i.*,e.name FROM kol_insights i LEFT JOIN kol_experts e ON e.id=i.expert_id WHERE ?1 IS NULL OR "
        "i.expert_id=?1 ORDER BY i.updated_at DESC,i.id DESC",
        {optional_param(expert_id)});
    for (Json& row : rows) row["insight_revision"] = insight_revision_token(row);
    return rows;
}

void set_kol_insight_review(Connection& connection, std::int64_t id, std::string_view status, std::string_view note) {
    const bool known = status == "hypothesis" || status == "reviewed" || status == "revised" || status == "dismissed";
    if (!known || char_count(note) > 2000) throw Refusal("kol.insight_review_invalid", "洞察审阅状态无效");
    // The update does not compare an earlier state; zero changed rows therefore means that the id
    // is unknown.
    if (connection.execute("UPDATE kol_insights SET status=?1,review_note=?2,updated_at=?3 WHERE id=?4", status, note,
                           unix_now(), id) == 0) {
        throw DbError::not_found("洞察");
    }
}

}  // namespace qalo
