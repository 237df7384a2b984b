#include "secretary/fingerprint.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "secretary/scopes.hpp"
#include "util/hash.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "works/project_relations.hpp"

namespace qalo {
namespace {

// The columns that a user's edit can change; bookkeeping columns (revision, created_at,
// updated_at, processed_at, converted_to_*) stay out, and a column added later does not
// move every baseline at once.
struct RecordTable {
    std::string_view name;
    std::string_view columns;
    std::string_view outcome_kind;  // empty: no applied proposal produces rows here
};

constexpr RecordTable record_tables[] = {
    {"works", "id,title,status,summary,archived_at,category", ""},
    {"tasks", "id,work_id,title,status,priority,due_at,scheduled_start,scheduled_end,notes,completed_at", "task"},
    {"waiting_items", "id,work_id,title,waiting_for,started_at,follow_up_at,status,notes,resolved_at", "waiting"},
    {"calendar_events", "id,work_id,title,start_at,end_at,all_day,location,notes,kind", "calendar"},
    {"resume_points", "id,work_id,current_state,next_step,remember,source", ""},
    {"inbox_items", "id,content", "inbox"},
    {"kol_notes", "id,expert_id,work_id,inbox_id,content,occurred_at", ""},
};

const RecordTable& record_table(std::string_view name) {
    for (const RecordTable& table : record_tables) {
        if (table.name == name) return table;
    }
    throw DbError::migration("此记录类型不支持关联临床研究");
}

// Text that is not valid UTF-8 is hashed with replacement characters instead of
// failing the whole scope.
void make_text_valid(Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!is_valid_utf8(text)) value = to_valid_utf8(text);
    } else if (value.is_structured()) {
        for (Json& member : value) make_text_valid(member);
    }
}

std::vector<Json> read_rows(Connection& connection, const std::string& sql, const std::vector<SqlParam>& params) {
    std::vector<Json> rows = query_json_rows(connection, sql, params);
    for (Json& row : rows) make_text_valid(row);
    return rows;
}

Json section(std::string_view table, std::vector<Json> rows) {
    Json out = Json::object();
    out["rows"] = Json::array();
    for (Json& row : rows) out["rows"].push_back(std::move(row));
    out["table"] = table;
    return out;
}

struct ParsedScope {
    std::string_view key;
    std::optional<std::int64_t> work;
    std::optional<std::int64_t> inbox;
    bool loose = false;
};

// How one scope selects the rows of one record table.
struct Selection {
    bool skipped = false;
    std::string base = "0";  // "0" selects nothing
    std::optional<std::int64_t> param;
};

Selection select_rows(const ParsedScope& scope, const RecordTable& table) {
    if (scope.work) {
        if (table.name == "kol_notes") return {true};
        if (table.name == "works") return {false, "id=?1", scope.work};
        if (table.name == "inbox_items") {
            return {false, "id IN (SELECT inbox_id FROM capture_context WHERE work_id=?1)", scope.work};
        }
        return {false, "work_id=?1", scope.work};
    }
    if (scope.inbox) {
        if (table.name == "inbox_items") return {false, "id=?1", scope.inbox};
        return {};
    }
    if (const auto id = parse_scope_id(scope.key, fmt::format("{}:", table.name))) return {false, "id=?1", id};
    if (scope.loose) {
        if (table.name == "tasks" || table.name == "waiting_items" || table.name == "calendar_events") {
            return {false, "work_id IS NULL", std::nullopt};
        }
        return {true};
    }
    return {};
}

const std::vector<std::pair<std::int64_t, std::string>>& captured_inbox_scopes(Connection& connection,
                                                                                ScopeLookupCache& cache) {
    if (!cache.captured_inbox) {
        std::vector<std::int64_t> ids;
        Statement statement =
            connection.query("SELECT inbox_id FROM capture_context WHERE work_id IS NULL AND entity_id IS NOT NULL");
        while (statement.step()) ids.push_back(statement.get_int(0));
        std::vector<std::pair<std::int64_t, std::string>> scopes;
        for (const std::int64_t id : ids) scopes.emplace_back(id, inbox_round_scope(connection, id));
        cache.captured_inbox = std::move(scopes);
    }
    return *cache.captured_inbox;
}

const std::vector<ScopeLookupCache::Link>& clinical_links(Connection& connection, ScopeLookupCache& cache) {
    if (!cache.clinical_links) {
        std::vector<ScopeLookupCache::Link> links;
        for (const ProjectRelation& relation : list_all_project_relations(connection)) {
            if (!relation.clinical_work_id) continue;
            links.push_back({relation.entity_kind, relation.entity_id, *relation.clinical_work_id,
                             entity_round_scope(connection, relation.entity_kind, relation.entity_id)});
        }
        cache.clinical_links = std::move(links);
    }
    return *cache.clinical_links;
}

// Ids that the scope gains beyond its base selection: records its applied proposals
// produced, and for inbox items those captured against a record of the scope.
std::vector<std::int64_t> added_ids(Connection& connection, const ParsedScope& scope, const RecordTable& table,
                                    ScopeLookupCache& cache) {
    std::vector<std::int64_t> ids;
    if (!table.outcome_kind.empty()) {
        Statement statement = connection.query(
            "SELECT o.target_id FROM ai_proposal_outcomes o JOIN secretary_proposal_scopes s ON "
            "s.proposal_id=o.proposal_id WHERE s.scope=?1 AND o.kind=?2",
            scope.key, table.outcome_kind);
        while (statement.step()) ids.push_back(statement.get_int(0));
    }
    if (table.name == "inbox_items") {
        for (const auto& [id, inbox_scope] : captured_inbox_scopes(connection, cache)) {
            if (inbox_scope == scope.key) ids.push_back(id);
        }
    }
    return ids;
}

void add_table_sections(Connection& connection, const ParsedScope& scope, bool extended, ScopeLookupCache& cache,
                        Json& parts) {
    for (const RecordTable& table : record_tables) {
        const Selection selection = select_rows(scope, table);
        if (selection.skipped) continue;
        const std::vector<std::int64_t> ids =
            extended && !scope.loose ? added_ids(connection, scope, table, cache) : std::vector<std::int64_t>{};
        if (selection.base == "0" && ids.empty()) continue;
        std::string where = selection.base;
        std::vector<SqlParam> params;
        if (selection.param) params.emplace_back(*selection.param);
        if (!ids.empty()) {
            Json id_list = Json::array();
            for (const std::int64_t id : ids) id_list.push_back(id);
            params.emplace_back(id_list.dump());
            where = fmt::format("({}) OR id IN (SELECT value FROM json_each(?{}))", where, params.size());
        }
        const std::string sql = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY id", table.columns, table.name, where);
        std::vector<Json> rows = read_rows(connection, sql, params);
        if (table.name == "works") {
            for (Json& row : rows) {
                if (row.contains("category") && row["category"].is_null()) row.erase("category");
            }
        }
        parts.push_back(section(table.name, std::move(rows)));
    }
}

void add_expert_sections(Connection& connection, const ParsedScope& scope, Json& parts) {
    const std::vector<SqlParam> params = scope.work ? std::vector<SqlParam>{*scope.work} : std::vector<SqlParam>{};
    const std::string_view notes_where = scope.work ? "n.work_id=?1" : "n.work_id IS NULL";
    const std::string_view reviews_where = scope.work ? "k.work_id=?1" : "k.work_id IS NULL";
    parts.push_back(section(
        "kol_notes",
        read_rows(connection,
                  fmt::format("SELECT n.id,n.expert_id,n.work_id,n.content,n.occurred_at FROM kol_notes n JOIN "
                              "kol_experts e ON e.id=n.expert_id WHERE e.archived=0 AND {} ORDER BY n.id",
                              notes_where),
                  params)));
    parts.push_back(section(
        "expert_user_reviews",
        read_rows(connection,
                  fmt::format("SELECT i.id,i.status,i.review_note,k.work_id FROM kol_insights i LEFT JOIN kol_projects "
                              "k ON k.expert_id=i.expert_id WHERE i.status IN ('reviewed','revised','dismissed') AND "
                              "{} ORDER BY i.id",
                              reviews_where),
                  params)));
}

void add_closed_decisions(Connection& connection, const ParsedScope& scope, Json& parts) {
    parts.push_back(section(
        "closed_decisions",
        read_rows(connection,
                  "SELECT p.id,p.status FROM ai_proposals p WHERE p.status IN ('resolved','deleted') AND (p.id IN "
                  "(SELECT proposal_id FROM secretary_proposal_scopes WHERE scope=?1) OR (?2 IS NOT NULL AND "
                  "p.work_id=?2)) ORDER BY p.id",
                  {std::string(scope.key), scope.work ? SqlParam(*scope.work) : SqlParam(nullptr)})));
}

void add_clinical_records(Connection& connection, const ParsedScope& scope, ScopeLookupCache& cache, Json& parts) {
    std::vector<Json> entries;
    for (const ScopeLookupCache::Link& link : clinical_links(connection, cache)) {
        const bool belongs = link.scope == scope.key || (scope.work && *scope.work == link.clinical_work_id);
        if (!belongs) continue;
        const auto table_name = relation_entity_table(link.entity_kind);
        if (!table_name) throw DbError::migration("此记录类型不支持关联临床研究");
        const RecordTable& table = record_table(*table_name);
        std::vector<Json> record = read_rows(
            connection, fmt::format("SELECT {} FROM {} WHERE id=?1", table.columns, table.name), {link.entity_id});
        if (record.empty()) continue;
        Json entry = Json::object();
        entry["clinical_work_id"] = link.clinical_work_id;
        entry["entity_id"] = link.entity_id;
        entry["kind"] = link.entity_kind;
        entry["record"] = std::move(record.front());
        entries.push_back(std::move(entry));
    }
    if (!entries.empty()) parts.push_back(section("clinical_linked_records", std::move(entries)));
}

}  // namespace

std::string scope_fingerprint_document(Connection& connection, std::string_view scope, bool extended,
                                       ScopeLookupCache* cache) {
    ScopeLookupCache local;
    ScopeLookupCache& lookups = cache != nullptr ? *cache : local;
    ParsedScope parsed{scope, parse_scope_id(scope, "work:"), parse_scope_id(scope, "inbox:"), scope == "loose"};
    Json parts = Json::array();
    add_table_sections(connection, parsed, extended, lookups, parts);
    if (extended && (parsed.work || parsed.loose)) add_expert_sections(connection, parsed, parts);
    add_closed_decisions(connection, parsed, parts);
    add_clinical_records(connection, parsed, lookups, parts);
    return canonical_json_text(parts);
}

std::string scope_fingerprint(Connection& connection, std::string_view scope, bool extended, ScopeLookupCache* cache) {
    return sha256_hex(scope_fingerprint_document(connection, scope, extended, cache));
}

}  // namespace qalo
