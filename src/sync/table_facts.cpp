/*
 * Holds the per-table facts of sync and looks them up by registry entry, by table name or by
 * content uid. make_facts builds the rows once, on first use, and they never change afterwards;
 * the name map and the pointers, references and spans handed out all refer to that one vector. The
 * flat list of secondary keys is a copy taken from the same rows. The rows follow the order of
 * sync_tables(), which gives facts_of its short way.
 */
#include "sync/table_facts.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "db/capture_triggers.hpp"

namespace qalo {
namespace {

std::vector<SyncTableFacts> make_facts() {
    using P = PseudoColumn;
    // Members left out keep their defaults: empty text, PseudoColumn::none, false. The named ones
    // must follow their order in the struct. Put a new row where its table stands in
    // sync_tables(); a misplaced one is still found by name, but a missing one makes facts_of
    // throw. Keys leave out `table`, which the loop below fills in.
    std::vector<SyncTableFacts> facts{
        {.table = "works", .source_kind = "work", .merged_first = true},
        {.table = "tasks", .link_kind = "task", .pseudo_column = P::clinical_work_id, .source_kind = "task"},
        {.table = "waiting_items", .link_kind = "waiting", .pseudo_column = P::clinical_work_id,
         .source_kind = "waiting"},
        {.table = "calendar_events", .link_kind = "calendar", .pseudo_column = P::clinical_work_id,
         .source_kind = "calendar"},
        {.table = "inbox_items", .link_kind = "inbox", .pseudo_column = P::clinical_work_id, .source_kind = "inbox"},
        {.table = "resume_points", .source_kind = "resume"},
        {.table = "activity_events"},
        {.table = "analysis_runs"},
        {.table = "daily_briefs"},
        {.table = "analysis_outputs", .secondary_keys = {{.columns = {"run_id"}}}},
        {.table = "ai_proposals",
         .secondary_keys = {{.columns = {"dedupe_key"}, .only_column = "status", .only_values = {"pending"}}}},
        {.table = "review_decisions"},
        {.table = "ai_proposal_outcomes"},
        {.table = "classification_memories", .secondary_keys = {{.columns = {"fingerprint"}}}},
        {.table = "reports", .source_kind = "report"},
        {.table = "qa_sessions", .works_scope = true},
        // One question in flight per session: two devices' questions are not one question.
        {.table = "qa_turns",
         .works_scope = true,
         .secondary_keys = {{.columns = {"session_id"},
                             .only_column = "status",
                             .only_values = {"pending", "running"},
                             .twins = false}}},
        {.table = "kol_experts", .pseudo_column = P::linked_projects_json},
        {.table = "kol_notes", .source_kind = "kol_note", .secondary_keys = {{.columns = {"inbox_id"}}}},
        {.table = "kol_drafts"},
        {.table = "kol_insights", .source_kind = "kol_insight"},
        // A blob's name starts with its hash, so only a row breaking the name rule can clash.
        {.table = "material_blobs",
         .merged_first = true,
         .content_addressed = true,
         .secondary_keys = {{.columns = {"relative_path"}, .twins = false}}},
        {.table = "kol_materials", .secondary_keys = {{.columns = {"expert_id", "blob_hash"}}}},
        {.table = "material_segments", .source_kind = "kol_material",
         .secondary_keys = {{.columns = {"material_id", "ordinal"}}}},
        {.table = "ai_readable_documents", .secondary_keys = {{.columns = {"owner_kind", "owner_id"}}}},
        {.table = "capture_context"},
        {.table = "kol_actions", .secondary_keys = {{.columns = {"entity_kind", "entity_id"}}}},
    };
    // Both loops go by reference, since the rows themselves must change. secondary_keys() later
    // copies the keys away from their rows, where `table` is the only thing that tells whose they
    // are.
    for (auto& row : facts) {
        for (auto& key : row.secondary_keys) key.table = row.table;
    }
    return facts;
}

const std::vector<SyncTableFacts>& all_facts() {
    // Initialised once even when several threads arrive together. As the vector never grows later,
    // pointers to its elements stay valid.
    static const std::vector<SyncTableFacts> facts = make_facts();
    return facts;
}

}  // namespace

std::string_view pseudo_column_name(PseudoColumn column) {
    // There is no default case, so compilers that check switches over enums can point out an
    // enumerator added without a name. `none` gives an empty name.
    switch (column) {
        case PseudoColumn::clinical_work_id: return "clinical_work_id";
        case PseudoColumn::linked_projects_json: return "linked_projects_json";
        case PseudoColumn::none: break;
    }
    return {};
}

std::span<const SyncTableFacts> sync_table_facts() { return all_facts(); }

const SyncTableFacts* find_table_facts(std::string_view table) {
    static const auto by_table = [] {
        std::unordered_map<std::string_view, const SyncTableFacts*> map;
        // The keys are views of the table names and the values point into the static vector, so
        // the map owns neither.
        for (const auto& row : all_facts()) map.emplace(row.table, &row);
        return map;
    }();
    const auto found = by_table.find(table);
    return found == by_table.end() ? nullptr : found->second;
}

const SyncTableFacts& facts_of(const SyncTableSpec& spec) {
    const auto tables = sync_tables();
    const auto& facts = all_facts();
    // Tests whether `spec` is an element of the registry itself; a copy held elsewhere goes on to
    // the lookup by name. std::less orders unrelated pointers too, which the built-in comparison
    // does not promise.
    if (std::less_equal<>{}(tables.data(), &spec) && std::less<>{}(&spec, tables.data() + tables.size())) {
        const auto index = static_cast<std::size_t>(&spec - tables.data());
        // The third registry entry has index 2 and meets facts[2], the waiting_items row.
        // Comparing the names keeps a difference in order from returning another table's facts.
        if (index < facts.size() && facts[index].table == spec.table) return facts[index];
    }
    if (const auto* found = find_table_facts(spec.table)) return *found;
    // A registry table without a row here is a programming error, not a state of the data, hence
    // logic_error.
    throw std::logic_error("no facts for synced table " + std::string(spec.table));
}

std::optional<std::string_view> content_key_of_uid(std::string_view table, std::string_view uid) {
    const auto* facts = find_table_facts(table);
    if (!facts || !facts->content_addressed || !uid.starts_with(content_uid_prefix)) return std::nullopt;
    // For material_blobs, "blob:ab12" gives "ab12", while the same uid under tasks gives none. A
    // bare "blob:" gives an empty key, which is not the same as none. The result is a view into
    // `uid` and lives no longer than that text.
    return uid.substr(content_uid_prefix.size());
}

const std::vector<SecondaryKey>& secondary_keys() {
    static const std::vector<SecondaryKey> keys = [] {
        std::vector<SecondaryKey> all;
        // Goes row by row, so the keys of one table stay together.
        for (const auto& row : all_facts()) all.insert(all.end(), row.secondary_keys.begin(), row.secondary_keys.end());
        return all;
    }();
    return keys;
}

}  // namespace qalo
