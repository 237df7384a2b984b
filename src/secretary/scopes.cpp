/*
 * Maps works, inbox items, records, proposals and source items to the scope keys that rounds are
 * kept under, such as "work:7", "inbox:3", "tasks:12" or "workspace:4", with "loose" for source
 * items that name nothing to go by. entity_round_scope is the core: a record belongs to its work,
 * else to a scope inherited from the proposal that produced it, else to a key of its own.
 * inbox_round_scope and entity_round_scope call each other, and the inbox side refuses to follow a
 * capture of kind "inbox" so that this ends.
 */
#include "secretary/scopes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "secretary/json_values.hpp"
#include "util/coded_error.hpp"
#include "util/log.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

// `table` serves both as the SQL table name and as the prefix of the record's own key, and
// `outcome_kind` is the kind its ai_proposal_outcomes rows are looked up by. "task_open" thus
// reads tasks and looks for outcomes of kind "task".
struct RecordKind {
    std::string_view kind;
    std::string_view table;
    std::string_view outcome_kind;  // empty: the kind text itself
};

// The only texts that ever fill a table name into this file's SQL.
constexpr RecordKind record_kinds[] = {
    {"task", "tasks", "task"},
    {"task_open", "tasks", "task"},
    {"task_completed", "tasks", "task"},
    {"waiting", "waiting_items", "waiting"},
    {"calendar", "calendar_events", "calendar"},
    {"kol_note", "kol_notes", "kol_note"},
    {"resume", "resume_points", ""},
    {"resume_point", "resume_points", ""},
};

// Exact match only; null for an unlisted kind, which entity_round_scope turns into no scope.
const RecordKind* find_record_kind(std::string_view kind) {
    for (const RecordKind& entry : record_kinds) {
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}

// The global candidates keyed by the table their key names, and the kind that maps them.
struct GlobalPrefix {
    std::string_view prefix;
    std::string_view kind;
};
// These prefixes must stay in step with the keys built in the global_candidates query:
// owning_scope returns a key with an unlisted prefix unchanged, skipping the lookup of its work or
// inherited scope.
constexpr GlobalPrefix global_prefixes[] = {
    {"tasks:", "task"},
    {"waiting_items:", "waiting"},
    {"calendar_events:", "calendar"},
    {"kol_notes:", "kol_note"},
};

std::string owning_scope(Connection& connection, const std::string& key) {
    if (const auto id = parse_scope_id(key, "inbox:")) return inbox_round_scope(connection, *id);
    for (const GlobalPrefix& entry : global_prefixes) {
        if (const auto id = parse_scope_id(key, entry.prefix)) {
            return entity_round_scope(connection, entry.kind, *id).value_or(key);
        }
    }
    return key;
}

// Never empty: the linked works, or the workspace's own key when it has no links.
std::vector<std::string> workspace_scopes(Connection& connection, std::int64_t workspace_id) {
    std::vector<std::string> out;
    Statement statement =
        connection.query("SELECT work_id FROM work_workspace_links WHERE workspace_id=?1 ORDER BY work_id", workspace_id);
    while (statement.step()) out.push_back(scope_key("work:", statement.get_int(0)));
    if (out.empty()) out.push_back(scope_key("workspace:", workspace_id));
    return out;
}

// Gathers open items as plain keys, then replaces each by the scope that owns it. The keys are
// read out completely before the lookups start their own queries.
std::vector<std::string> global_candidates(Connection& connection) {
    std::vector<std::string> keys;
    Statement statement = connection.query(
        "SELECT 'work:'||id FROM works WHERE status<>'archived' "
        "UNION SELECT 'inbox:'||id FROM inbox_items WHERE processed_at IS NULL AND id NOT IN "
        "(SELECT inbox_id FROM capture_context WHERE work_id IS NOT NULL) "
        "UNION SELECT 'tasks:'||id FROM tasks WHERE work_id IS NULL AND status<>'done' "
        "UNION SELECT 'waiting_items:'||id FROM waiting_items WHERE work_id IS NULL AND status='open' "
        "UNION SELECT 'calendar_events:'||id FROM calendar_events WHERE work_id IS NULL "
        "UNION SELECT 'kol_notes:'||id FROM kol_notes WHERE work_id IS NULL");
    while (statement.step()) keys.push_back(statement.get_text(0));
    // The set merges keys with a common owner: tasks 12 and 13 that both inherit "inbox:3" give
    // one scope.
    ScopeSet owned;
    for (const std::string& key : keys) {
        // Caught per key, so one failing lookup drops that candidate and not the whole list.
        try {
            owned.insert(owning_scope(connection, key));
        } catch (const CodedError& e) {  // a database failure or a refusal
            log_line(fmt::format("[secretary] round scope of {} skipped: {}", key, e.what()));
        }
    }
    return {owned.begin(), owned.end()};
}

}  // namespace

std::string scope_key(std::string_view prefix, std::int64_t id) { return fmt::format("{}{}", prefix, id); }

// Accepts an optional sign and decimal digits up to the end of the text: "work:5" and "work:+5"
// give 5, while "work:", "work:5a" and "work:+-5" give none.
std::optional<std::int64_t> parse_scope_id(std::string_view scope, std::string_view prefix) {
    if (!scope.starts_with(prefix)) return std::nullopt;
    std::string_view rest = scope.substr(prefix.size());
    // std::from_chars does not take a leading plus, so it is removed here; the check after it
    // keeps "+-5" from passing as -5.
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
        if (rest.starts_with('-')) return std::nullopt;
    }
    const std::string_view digits = rest.starts_with('-') ? rest.substr(1) : rest;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The digits are already checked, so this catches overflow: 9223372036854775808 gives none.
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

// Tries the work of the capture, then the record it was captured as, then the item's own key, so
// it always yields a scope.
std::string inbox_round_scope(Connection& connection, std::int64_t inbox_id) {
    Statement statement =
        connection.query("SELECT work_id,entity_kind,entity_id FROM capture_context WHERE inbox_id=?1", inbox_id);
    if (statement.step()) {
        if (const auto work_id = statement.get_opt_int(0)) return scope_key("work:", *work_id);
        const auto kind = statement.get_opt_text(1);
        const auto entity_id = statement.get_opt_int(2);
        // Following kind "inbox" would lead back here through entity_round_scope, endlessly if a
        // capture names its own item.
        if (kind && entity_id && *kind != "inbox") {
            // Copied out because the statement is stepped on before the values are used.
            const std::string captured_kind = *kind;
            const std::int64_t captured_id = *entity_id;
            statement.step();  // ends the read before the nested lookups
            if (auto scope = entity_round_scope(connection, captured_kind, captured_id)) return std::move(*scope);
        }
    }
    return scope_key("inbox:", inbox_id);
}

// For "work" the key is built from the id alone, without checking that the work exists. None is
// returned only for a kind missing from record_kinds.
std::optional<std::string> entity_round_scope(Connection& connection, std::string_view kind, std::int64_t id) {
    if (kind == "work") return scope_key("work:", id);
    if (kind == "inbox") return inbox_round_scope(connection, id);
    const RecordKind* record = find_record_kind(kind);
    if (record == nullptr) return std::nullopt;
    if (const auto work_id = connection.query_int(fmt::format("SELECT work_id FROM {} WHERE id=?1", record->table), id)) {
        return scope_key("work:", *work_id);
    }
    const std::string_view outcome_kind = record->outcome_kind.empty() ? kind : record->outcome_kind;
    // Work scopes are left out because the record itself has no work at this point, and "loose"
    // because it is no real place. The ordering makes the choice stable: with "inbox:3" and
    // "workspace:4" on offer, "inbox:3" is taken.
    if (auto inherited = connection.query_text(
            "SELECT s.scope FROM ai_proposal_outcomes o JOIN secretary_proposal_scopes s ON s.proposal_id=o.proposal_id "
            "WHERE o.kind=?1 AND o.target_id=?2 AND s.scope NOT LIKE 'work:%' AND s.scope<>'loose' "
            "ORDER BY s.scope LIMIT 1",
            outcome_kind, id)) {
        return std::move(*inherited);
    }
    // The record stands for itself, for example "waiting_items:5" for kind "waiting" and id 5.
    return fmt::format("{}:{}", record->table, id);
}

// The first id present decides, in the order work, inbox item, workspace; with none of them the
// global candidates are returned.
std::vector<std::string> query_round_scopes(Connection& connection, std::optional<std::int64_t> inbox_id,
                                            std::optional<std::int64_t> work_id,
                                            std::optional<std::int64_t> workspace_id) {
    if (work_id) return {scope_key("work:", *work_id)};
    if (inbox_id) return {inbox_round_scope(connection, *inbox_id)};
    if (workspace_id) return workspace_scopes(connection, *workspace_id);
    return global_candidates(connection);
}

// Can return an empty set; assign_loose_proposals then falls back to the workspace or "loose".
// With work 7 and sources document 3 and task 12, where the task belongs to work 9, the result is
// "work:7" and "work:9".
ScopeSet proposal_round_scopes(Connection& connection, std::string_view kind, std::optional<std::int64_t> target_id,
                               std::optional<std::int64_t> work_id, const Json& source_refs) {
    ScopeSet scopes;
    if (work_id) scopes.insert(scope_key("work:", *work_id));
    if (target_id) {
        if (auto scope = entity_round_scope(connection, kind, *target_id)) scopes.insert(std::move(*scope));
    }
    // Fixed before the loop, so every document and workspace source counts for an unplaced
    // proposal, not just the first. For a placed one they are ignored, since a workspace could
    // pull in works the proposal does not concern.
    const bool unplaced = scopes.empty();
    if (!source_refs.is_array()) return scopes;
    for (const Json& ref : source_refs) {
        const auto type = text_member(ref, "source_type");
        const auto entity_id = int64_member(ref, "entity_id");
        if (!type || !entity_id) continue;
        if (*type == "document" && unplaced) {
            if (const auto workspace = connection.query_int("SELECT workspace_id FROM document_index WHERE id=?1",
                                                            *entity_id)) {
                for (std::string& scope : workspace_scopes(connection, *workspace)) scopes.insert(std::move(scope));
            }
        } else if (*type == "workspace" && unplaced) {
            for (std::string& scope : workspace_scopes(connection, *entity_id)) scopes.insert(std::move(scope));
        }
        // Runs for every reference; "document" and "workspace" are no record kinds, so they add
        // nothing here.
        if (auto scope = entity_round_scope(connection, *type, *entity_id)) scopes.insert(std::move(*scope));
    }
    return scopes;
}

// The members are tried in a fixed order and the first one present decides, so an item with both a
// work id and a proposal id gets only the work's scope.
ScopeSet source_item_round_scopes(Connection& connection, const Json& item) {
    if (const auto work_id = int64_member(item, "work_id")) return {scope_key("work:", *work_id)};
    if (const auto inbox_id = int64_member(item, "inbox_id")) return {inbox_round_scope(connection, *inbox_id)};
    if (const auto proposal_id = int64_member(item, "proposal_id")) {
        Statement row =
            connection.query("SELECT kind,target_id,work_id,source_refs_json FROM ai_proposals WHERE id=?1", *proposal_id);
        // A proposal id without a row is an error, not an empty result.
        if (!row.step()) throw DbError::no_row();
        const std::string kind = row.get_text(0);
        const auto target_id = row.get_opt_int(1);
        const auto work_id = row.get_opt_int(2);
        const Json refs = parse_json_or_null(row.get_text(3));
        // Ends the read before the nested lookups; the columns were copied above.
        row.step();
        ScopeSet scopes = proposal_round_scopes(connection, kind, target_id, work_id, refs);
        // Stored rows are added to the derived ones, because a proposal may also be filed under
        // the scope of a record it produced.
        Statement stored = connection.query("SELECT scope FROM secretary_proposal_scopes WHERE proposal_id=?1", *proposal_id);
        while (stored.step()) scopes.insert(stored.get_text(0));
        return scopes;
    }
    if (text_member(item, "source_type") == std::optional<std::string>("kol_insight") ||
        text_member(item, "type") == std::optional<std::string>("expert_insight_review")) {
        const Json citations = parse_json_or_null(text_member(item, "citations_json").value_or("[]"));
        Json refs = Json::array();
        if (citations.is_array()) {
            // Citations are turned into source references: "task:12" becomes source_type "task"
            // with entity_id 12. Those without a colon or a valid number after it are skipped.
            for (const Json& citation : citations) {
                const auto source_id = text_member(citation, "source_id");
                if (!source_id) continue;
                const auto colon = source_id->find(':');
                if (colon == std::string::npos) continue;
                const std::string type = source_id->substr(0, colon);
                if (const auto id = parse_scope_id(*source_id, source_id->substr(0, colon + 1))) {
                    refs.push_back(Json{{"source_type", type}, {"entity_id", *id}});
                }
            }
        }
        // With no kind, target or work the references count as unplaced, so document and workspace
        // citations contribute their scopes.
        return proposal_round_scopes(connection, "", std::nullopt, std::nullopt, refs);
    }
    // An item with a bare id and none of the members above is looked up as a kol_note.
    if (const auto id = int64_member(item, "id")) {
        ScopeSet scopes;
        if (auto scope = entity_round_scope(connection, "kol_note", *id)) scopes.insert(std::move(*scope));
        return scopes;
    }
    return {"loose"};
}

// Goes the opposite way to workspace_scopes: a workspace is kept if its own key or that of any
// linked work is listed. With only "work:7" listed, workspace 4 linked to works 7 and 9 is kept,
// once, in the order query_workspaces returns.
std::vector<std::int64_t> expand_workspace_scopes(Connection& connection, const std::vector<std::string>& scopes) {
    const ScopeSet listed(scopes.begin(), scopes.end());
    std::vector<std::int64_t> out;
    for (const Workspace& workspace : query_workspaces(connection)) {
        bool kept = listed.contains(scope_key("workspace:", workspace.id));
        if (!kept) {
            Statement links = connection.query("SELECT work_id FROM work_workspace_links WHERE workspace_id=?1", workspace.id);
            while (!kept && links.step()) kept = listed.contains(scope_key("work:", links.get_int(0)));
        }
        if (kept) out.push_back(workspace.id);
    }
    return out;
}

}  // namespace qalo
