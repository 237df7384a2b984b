/*
 * Installs the SQLite triggers that journal changes to the synchronised tables in
 * sync_pending_edits, with JSON images of the row before and after. For each registry entry the
 * live schema supplies the columns, row_image turns them into SQL and journal_trigger wraps that
 * in a trigger. Two link tables are outside the registry: their changes are journalled as edits of
 * the row that owns the link. The triggers share the sequence counter and the capture switch in
 * row 1 of sync_local_state. Installing again is cheap, since a trigger whose text is unchanged is
 * left alone.
 */
#include "db/capture_triggers.hpp"

#include <array>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"

namespace qalo {
namespace {

using Fk = std::pair<std::string_view, std::string_view>;
using Names = std::string_view;

// The fk_ lists pair a column with the table it refers to; the local_ lists name columns that
// kept_columns leaves out of the captured images.
constexpr std::array<Fk, 1> fk_work{{{"work_id", "works"}}};
constexpr std::array<Names, 3> local_activity{"workspace_id", "path", "metadata_json"};
constexpr std::array<Names, 2> local_runs{"provider_model_id", "brief_id"};
constexpr std::array<Fk, 1> fk_brief{{{"analysis_run_id", "analysis_runs"}}};
constexpr std::array<Fk, 1> fk_output{{{"run_id", "analysis_runs"}}};
constexpr std::array<Fk, 3> fk_proposal{
    {{"analysis_run_id", "analysis_runs"}, {"work_id", "works"}, {"suggested_work_id", "works"}}};
constexpr std::array<Names, 1> local_workspace{"workspace_id"};
constexpr std::array<Fk, 1> fk_decision{{{"proposal_id", "ai_proposals"}}};
constexpr std::array<Fk, 2> fk_memory{{{"suggested_work_id", "works"}, {"preferred_work_id", "works"}}};
constexpr std::array<Names, 1> local_model{"provider_model_id"};
constexpr std::array<Fk, 1> fk_expert{{{"expert_id", "kol_experts"}}};
constexpr std::array<Fk, 2> fk_turn{{{"session_id", "qa_sessions"}, {"expert_id", "kol_experts"}}};
constexpr std::array<Fk, 3> fk_note{{{"expert_id", "kol_experts"}, {"work_id", "works"}, {"inbox_id", "inbox_items"}}};
constexpr std::array<Fk, 2> fk_draft_expert{{{"draft_id", "kol_drafts"}, {"expert_id", "kol_experts"}}};
constexpr std::array<Fk, 2> fk_material{{{"expert_id", "kol_experts"}, {"blob_hash", "material_blobs"}}};
constexpr std::array<Fk, 1> fk_segment{{{"material_id", "kol_materials"}}};
constexpr std::array<Fk, 2> fk_capture{{{"inbox_id", "inbox_items"}, {"work_id", "works"}}};

// An entry gives the table, its key column, its foreign keys and its local columns. The key may
// itself be a foreign key, as in ai_proposal_outcomes and capture_context, which is what owner_key
// looks for. Adding a table means raising the array size, which sync_capture_trigger_count
// follows.
const std::array<SyncTableSpec, 27> registry{{
    {"works", "id", {}, {}},
    {"tasks", "id", fk_work, {}},
    {"waiting_items", "id", fk_work, {}},
    {"calendar_events", "id", fk_work, {}},
    {"inbox_items", "id", {}, {}},
    {"resume_points", "id", fk_work, {}},
    {"activity_events", "id", fk_work, local_activity},
    {"analysis_runs", "id", {}, local_runs},
    {"daily_briefs", "id", fk_brief, {}},
    {"analysis_outputs", "id", fk_output, {}},
    {"ai_proposals", "id", fk_proposal, local_workspace},
    {"review_decisions", "id", fk_decision, {}},
    {"ai_proposal_outcomes", "proposal_id", fk_decision, {}},
    {"classification_memories", "id", fk_memory, {}},
    {"reports", "id", {}, local_model},
    {"qa_sessions", "id", fk_expert, {}},
    {"qa_turns", "id", fk_turn, {}},
    {"kol_experts", "id", {}, {}},
    {"kol_notes", "id", fk_note, {}},
    {"kol_drafts", "id", fk_expert, {}},
    {"kol_insights", "id", fk_draft_expert, {}},
    {"material_blobs", "hash", {}, {}},
    {"kol_materials", "id", fk_material, {}},
    {"material_segments", "id", fk_segment, {}},
    {"ai_readable_documents", "id", {}, {}},
    {"capture_context", "inbox_id", fk_capture, {}},
    {"kol_actions", "id", fk_draft_expert, {}},
}};

// An update can move a link between experts, so it gets two triggers. Moving one from expert 3 to
// expert 5 journals the new list of 5 through NEW and that of 3 through OLD.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> project_links{
    {{"INSERT", "NEW"}, {"DELETE", "OLD"}, {"UPDATE", "NEW"}, {"UPDATE", "OLD"}}};
// Operation, row alias and the value to journal. A deleted relation sends NULL, which clears the
// owner's clinical_work_id.
constexpr std::array<std::tuple<std::string_view, std::string_view, std::string_view>, 3> relations{
    {{"INSERT", "NEW", "NEW.clinical_work_id"}, {"UPDATE", "NEW", "NEW.clinical_work_id"}, {"DELETE", "OLD", "NULL"}}};

// Milliseconds from julianday, which SQLite 3.40 has; unixepoch('subsec') is newer.
constexpr std::string_view now_ms_sql = "CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)";
// Must match the start of the text made by journal_trigger, because install cuts the trigger's
// name out right after it.
constexpr std::string_view create_prefix = "CREATE TRIGGER ";
// While suppress_capture is set, writes to the captured tables leave no journal entry. Without a
// row 1 the subquery is NULL, which counts as not true, so nothing is captured then either.
constexpr std::string_view capture_condition =
    "WHEN (SELECT dataset_id<>'' AND suppress_capture=0 FROM sync_local_state WHERE id=1)";

// For columns id and title with alias NEW this gives
// json_object('id',NEW."id",'title',NEW."title"). The keys are the column names, so renaming a
// column changes the captured JSON.
std::string row_image(const std::vector<std::string>& columns, std::string_view alias) {
    std::string pairs;
    for (const auto& column : columns) {
        if (!pairs.empty()) pairs += ',';
        pairs += fmt::format("'{}',{}.\"{}\"", column, alias, column);
    }
    return fmt::format("json_object({})", pairs);
}

// The counter is raised before it is read, so with next_seq at 7 the edit gets seq 8. Both happen
// inside the statement that fires the trigger and are undone together with it. The parameters
// ending in _sql are spliced in as SQL expressions, so a literal must arrive with its quotes. Any
// change to this text makes install replace the existing triggers.
std::string journal_trigger(std::string_view name, std::string_view event, std::string_view table,
                            std::string_view table_name_sql, std::string_view row_key_sql,
                            std::string_view before_sql, std::string_view after_sql) {
    return fmt::format(
        "CREATE TRIGGER sync_capture_{} AFTER {} ON \"{}\" {} BEGIN "
        "UPDATE sync_local_state SET next_seq=next_seq+1 WHERE id=1; "
        "INSERT INTO sync_pending_edits(seq,table_name,row_key,before_json,after_json,occurred_at_ms) "
        "SELECT next_seq,{},{},{},{},{} FROM sync_local_state WHERE id=1; END",
        name, event, table, capture_condition, table_name_sql, row_key_sql, before_sql, after_sql, now_ms_sql);
}

// Reads the columns from the database itself, in table order, so one added by a migration enters
// the images unless it is listed as local.
std::vector<std::string> kept_columns(Connection& connection, const SyncTableSpec& spec) {
    std::vector<std::string> columns;
    Statement info = connection.prepare(fmt::format("PRAGMA table_info(\"{}\")", spec.table));
    while (info.step()) {
        std::string name = info.get_text(1);
        if (!spec.is_local_column(name)) columns.push_back(std::move(name));
    }
    return columns;
}

}  // namespace

bool SyncTableSpec::is_local_column(std::string_view column) const {
    for (const auto local : local_columns) {
        if (local == column) return true;
    }
    return false;
}

// For ai_proposal_outcomes, keyed by proposal_id, this gives the pair with ai_proposals; for
// tasks, keyed by its own id, it gives null.
const std::pair<std::string_view, std::string_view>* SyncTableSpec::owner_key() const {
    for (const auto& fk : foreign_keys) {
        if (fk.first == key_column) return &fk;
    }
    return nullptr;
}

std::span<const SyncTableSpec> sync_tables() { return registry; }

// With the present lists this is 27 * 3 + 4 + 3 = 88. It is the number for a complete schema;
// fewer are installed while some tables are absent.
std::size_t sync_capture_trigger_count() { return registry.size() * 3 + project_links.size() + relations.size(); }

void install_sync_capture_triggers(Connection& connection) {
    // A schema short of the newest migration lacks some tables; they get their triggers
    // once a later open has migrated them.
    const auto exists = [&](std::string_view table) {
        return connection.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table) == 1;
    };
    // Each trigger body writes to both tables. Without them, a trigger would fail the very write
    // that fires it.
    if (!exists("sync_local_state") || !exists("sync_pending_edits")) return;
    // One transaction: each CREATE TRIGGER on its own would be a commit with a sync.
    JoinOrBeginTransaction transaction(connection);
    std::map<std::string, std::string> installed;
    {
        // The stored triggers are read to the end, and the statement's scope is left, before the
        // first DROP or CREATE changes the schema. In GLOB, unlike LIKE, the underscores stand for
        // themselves.
        Statement stored = connection.query(
            "SELECT name, sql FROM sqlite_master WHERE type='trigger' AND name GLOB 'sync_capture_*'");
        while (stored.step()) installed.emplace(stored.get_text(0), stored.get_text(1));
    }
    // A trigger made before a later migration added columns to its table would leave them
    // out of every captured change: one whose text differs is made again.
    const auto install = [&](const std::string& sql) {
        // Takes what lies between the prefix and the next space: "CREATE TRIGGER
        // sync_capture_tasks_INSERT AFTER ..." gives sync_capture_tasks_INSERT. Trigger names must
        // therefore contain no space.
        const std::string name = sql.substr(create_prefix.size(), sql.find(' ', create_prefix.size()) - create_prefix.size());
        const auto found = installed.find(name);
        if (found != installed.end()) {
            if (found->second == sql) return;
            connection.execute_batch("DROP TRIGGER \"" + name + "\"");
        }
        connection.execute_batch(sql);
    };
    for (const auto& spec : registry) {
        if (!exists(spec.table)) continue;
        const auto columns = kept_columns(connection, spec);
        const std::string new_image = row_image(columns, "NEW");
        const std::string old_image = row_image(columns, "OLD");
        const std::string table_literal = fmt::format("'{}'", spec.table);
        const std::string new_key = fmt::format("CAST(NEW.\"{}\" AS TEXT)", spec.key_column);
        const std::string old_key = fmt::format("CAST(OLD.\"{}\" AS TEXT)", spec.key_column);
        // An insert has no earlier row and a delete no later one, so the missing image is an SQL
        // NULL. Keys are cast to text because one journal column serves tables with different
        // kinds of key.
        install(journal_trigger(fmt::format("{}_INSERT", spec.table), "INSERT", spec.table,
                                                 table_literal, new_key, "NULL", new_image));
        install(journal_trigger(fmt::format("{}_UPDATE", spec.table), "UPDATE", spec.table,
                                                 table_literal, new_key, old_image, new_image));
        install(journal_trigger(fmt::format("{}_DELETE", spec.table), "DELETE", spec.table,
                                                 table_literal, old_key, old_image, "NULL"));
    }
    // Expert links travel as the expert's linked_projects_json: the whole list after the change.
    const auto links = [](std::string_view alias) {
        return fmt::format(
            "json_object('linked_projects_json',(SELECT json_group_array(work_id) FROM (SELECT work_id FROM "
            "kol_projects WHERE expert_id={}.expert_id ORDER BY work_id)))",
            alias);
    };
    for (const auto& [op, alias] : project_links) {
        // The four triggers share this one table, so its absence ends the loop.
        if (!exists("kol_projects")) break;
        install(journal_trigger(fmt::format("kol_projects_{}_{}", op, alias), op, "kol_projects",
                                                 "'kol_experts'", fmt::format("CAST({}.expert_id AS TEXT)", alias),
                                                 "NULL", links(alias)));
    }
    // A clinical link travels as the owner row's clinical_work_id.
    const auto owner = [](std::string_view alias) {
        return fmt::format(
            "CASE {}.entity_kind WHEN 'task' THEN 'tasks' WHEN 'waiting' THEN 'waiting_items' WHEN 'calendar' "
            "THEN 'calendar_events' WHEN 'inbox' THEN 'inbox_items' END",
            alias);
    };
    for (const auto& [op, alias, value] : relations) {
        if (!exists("project_relations")) break;
        install(journal_trigger(fmt::format("project_relations_{}", op), op, "project_relations",
                                                 owner(alias), fmt::format("CAST({}.entity_id AS TEXT)", alias),
                                                 "NULL", fmt::format("json_object('clinical_work_id',{})", value)));
    }
    transaction.commit();
}

}  // namespace qalo
