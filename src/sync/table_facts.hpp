#pragma once
// What the sync stages know of each synced table beyond its registry entry (key column,
// foreign keys, device-local columns): one row per table, so a new synced table is added here.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qalo {

struct SyncTableSpec;

// A UNIQUE key of a synced table besides its row key. Two devices that each make a row with
// the same such key (the same file added for the same expert on both) made one thing twice:
// with `twins` the rows become one; without, the peer's row waits until it no longer clashes.
struct SecondaryKey {
    std::string_view table;
    std::vector<std::string_view> columns;
    // A partial index: the key holds only among rows whose `only_column` is one of `only_values`.
    std::string_view only_column;
    std::vector<std::string_view> only_values;
    bool twins = true;
};

// A member a row carries that is no column of its table: the link tables' content.
enum class PseudoColumn {
    none,
    clinical_work_id,      // the work a task, waiting item, calendar event or inbox item is linked to
    linked_projects_json,  // an expert's linked works
};
std::string_view pseudo_column_name(PseudoColumn column);

struct SyncTableFacts {
    std::string_view table;
    // The kind its rows are linked to a work by ("task", "waiting", …); empty for none.
    std::string_view link_kind;
    PseudoColumn pseudo_column = PseudoColumn::none;
    // The kind of knowledge source a row is ("work", "task", …): a merged deletion marks it deleted.
    std::string_view source_kind;
    // Nearly every row points at a work and every material at its file, and both tables sort
    // after the rows that point at them: an import merges them first.
    bool merged_first = false;
    // Keyed by its content's hash: the uid is "blob:" and the key, a key is never reused, and a
    // peer's row must carry its own name.
    bool content_addressed = false;
    // Its rows name the works of a QA scope in `scope_json`; they travel as references.
    bool works_scope = false;
    std::vector<SecondaryKey> secondary_keys;
};

inline constexpr std::string_view content_uid_prefix = "blob:";

// One row per table of sync_tables(), in its order.
std::span<const SyncTableFacts> sync_table_facts();
// None for a table that is not synced.
const SyncTableFacts* find_table_facts(std::string_view table);
// The row of a registry entry (one of sync_tables()).
const SyncTableFacts& facts_of(const SyncTableSpec& spec);

// The key of a content-addressed table's entity its uid names, none for any other uid.
std::optional<std::string_view> content_key_of_uid(std::string_view table, std::string_view uid);

// Every secondary key of every table, in the tables' order.
const std::vector<SecondaryKey>& secondary_keys();

}  // namespace qalo
