/*
 * Turns a source's kind and id into a JSON location read from the database at the time of the
 * call. A fixed table maps each accepted kind, aliases included, to a database table and to the
 * kind written in the answer. Decisions, follow-ups and activity rows point at other records, so
 * the lookup calls itself on the target and answers with the target's location. Material segments
 * take a separate path, because their location needs a join. The refresh function runs this lookup
 * over a whole evidence pack and overwrites the stored locations.
 */
#include "knowledge/source_location.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "knowledge/evidence_pack.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

struct LocatableKind {
    std::string_view kind;
    std::string_view resolved;  // the kind a found or missing record is written with
    std::string_view table;
};

// An alias shares its table with the main kind, and the answer carries the resolved name:
// "task_open" reads tasks and is reported as "task". "activity" and "file_change" read the same
// table but keep separate names. A kind without an entry here cannot be located.
constexpr LocatableKind locatable_kinds[] = {
    {"work", "work", "works"},
    {"task", "task", "tasks"},
    {"task_open", "task", "tasks"},
    {"task_completed", "task", "tasks"},
    {"waiting", "waiting", "waiting_items"},
    {"calendar", "calendar", "calendar_events"},
    {"inbox", "inbox", "inbox_items"},
    {"resume_point", "resume_point", "resume_points"},
    {"resume", "resume_point", "resume_points"},
    {"expert", "expert", "kol_experts"},
    {"kol_expert", "expert", "kol_experts"},
    {"kol_note", "kol_note", "kol_notes"},
    {"kol_insight", "kol_insight", "kol_insights"},
    {"kol_followup", "kol_followup", "kol_actions"},
    {"report", "report", "reports"},
    {"weekly_report", "report", "reports"},
    {"proposal", "proposal", "ai_proposals"},
    {"decision", "decision", "review_decisions"},
    {"document", "document", "document_index"},
    {"workspace", "workspace", "workspaces"},
    {"activity", "activity", "activity_events"},
    {"file_change", "file_change", "activity_events"},
    {"kol_material", "kol_material", "material_segments"},
};

const LocatableKind* find_kind(std::string_view kind) {
    for (const LocatableKind& entry : locatable_kinds) {
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}

// The answer when nothing can be read. For an unknown kind the caller's own text is echoed; for a
// known kind with no row the resolved name is used, so ("task_open", 7) gives entity_kind "task",
// entity_id 7.
Json bare(std::string_view kind, std::int64_t id) {
    Json out = Json::object();
    out["available"] = false;
    out["entity_id"] = id;
    out["entity_kind"] = kind;
    return out;
}

// An absent column becomes JSON null. The generic lookup relies on this, since it selects whole
// rows from tables with different columns and still writes the same set of keys.
Json row_member(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    return found == row.end() ? Json(nullptr) : *found;
}

// The id is that of a segment, not of its material; the material's own id is returned as
// material_id. The inner joins mean that a segment whose material or expert row is gone counts as
// unavailable too.
Json locate_material(Connection& connection, std::int64_t id) {
    const auto rows = query_json_rows(connection,
                                      "SELECT m.id AS material_id,m.expert_id,m.blob_hash,m.revision,s.locator FROM "
                                      "material_segments s JOIN kol_materials m ON m.id=s.material_id JOIN kol_experts e "
                                      "ON e.id=m.expert_id WHERE s.id=?1",
                                      {id});
    if (rows.empty()) return bare("kol_material", id);
    const Json& row = rows.front();
    Json out = Json::object();
    out["available"] = true;
    out["blob_hash"] = row_member(row, "blob_hash");
    out["entity_id"] = id;
    out["entity_kind"] = "kol_material";
    out["expert_id"] = row_member(row, "expert_id");
    out["locator"] = row_member(row, "locator");
    out["material_id"] = row_member(row, "material_id");
    out["revision"] = row_member(row, "revision");
    return out;
}

// A missing column, or a value that json_int64 cannot read, gives 0. The redirects below then look
// up id 0 instead of throwing.
std::int64_t int_or_zero(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    return found == row.end() ? 0 : json_int64(*found).value_or(0);
}

}  // namespace

std::optional<std::string_view> knowledge_source_table(std::string_view kind) {
    const LocatableKind* entry = find_kind(kind);
    return entry ? std::optional(entry->table) : std::nullopt;
}

Json locate_knowledge_source(Connection& connection, std::string_view kind, std::int64_t entity_id) {
    // Must come before the table lookup: kol_material has an entry there too, but the generic path
    // would lack the blob, revision and locator.
    if (kind == "kol_material") return locate_material(connection, entity_id);
    const LocatableKind* entry = find_kind(kind);
    if (!entry) return bare(kind, entity_id);
    // The table name comes from the fixed map above, never from the caller.
    const auto rows = query_json_rows(connection, fmt::format("SELECT * FROM {} WHERE id=?1", entry->table), {entity_id});
    if (rows.empty()) return bare(entry->resolved, entity_id);
    const Json& row = rows.front();
    // A decision has no location of its own; the answer describes the proposal it was made on,
    // with the proposal's id and kind.
    if (entry->resolved == "decision") return locate_knowledge_source(connection, "proposal", int_or_zero(row, "proposal_id"));
    if (entry->resolved == "kol_followup") {
        const auto followed = row.find("entity_kind");
        // A follow-up row without a readable entity_kind gives an empty target, which matches no
        // entry and so ends as an unavailable location.
        const std::string target = followed != row.end() && followed->is_string() ? followed->get<std::string>() : "";
        // A follow-up never names another follow-up, so this cannot loop.
        if (target == "kol_followup") return bare(target, int_or_zero(row, "entity_id"));
        return locate_knowledge_source(connection, target, int_or_zero(row, "entity_id"));
    }
    if (entry->resolved == "activity" || entry->resolved == "file_change") {
        const auto type = row.find("entity_type");
        const auto target_id = row.find("entity_id");
        if (type != row.end() && type->is_string() && target_id != row.end() && json_int64(*target_id)) {
            const std::string target = type->get<std::string>();
            // An activity row that names another activity, or has no usable target, is not
            // followed; it falls through and is described by its own columns below.
            if (target != kind && target != "activity" && target != "file_change") {
                return locate_knowledge_source(connection, target, *json_int64(*target_id));
            }
        }
    }
    const bool is_work = entry->resolved == "work";
    const bool is_expert = entry->resolved == "expert";
    const bool is_workspace = entry->resolved == "workspace";
    Json out = Json::object();
    out["available"] = true;
    out["entity_id"] = entity_id;
    out["entity_kind"] = entry->resolved;
    // A work, expert or workspace row holds its identity in id, so the matching key is filled from
    // entity_id; for other kinds it is copied from the row's column or left null.
    out["expert_id"] = is_expert ? Json(entity_id) : row_member(row, "expert_id");
    out["relative_path"] = row_member(row, "relative_path");
    out["work_id"] = is_work ? Json(entity_id) : row_member(row, "work_id");
    out["workspace_id"] = is_workspace ? Json(entity_id) : row_member(row, "workspace_id");
    return out;
}

void refresh_evidence_locations(Connection& connection, EvidencePack& pack) {
    for (Evidence& source : pack.sources) {
        if (source.location && source.location->is_object()) {
            // Only a boolean true skips the lookup; a missing flag, false or a value of another
            // type lets the location be replaced.
            const auto remote = source.location->find("remote_only");
            if (remote != source.location->end() && remote->is_boolean() && remote->get<bool>()) continue;
        }
        Json location = locate_knowledge_source(connection, source.kind, source.entity_id);
        // The trust mark outranks the lookup: a row may still be found for a deleted source, and
        // it must not be offered as available.
        if (source.trust == "deleted") location["available"] = false;
        source.location = std::move(location);
    }
}

}  // namespace qalo
