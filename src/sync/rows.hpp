#pragma once
#include <functional>
#include <map>
#include <vector>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "db/connection.hpp"
#include "sync/registry.hpp"
#include "sync/table_facts.hpp"
#include "util/json.hpp"

namespace qalo {

struct SyncTableSpec;

// "task", "waiting", "calendar" or "inbox" for the owners of a clinical link.
std::optional<std::string_view> entity_kind_for_table(std::string_view table);

// The expert's linked work ids as compact array text, "[]" for none.
std::string linked_projects_text(Connection& connection, std::optional<std::int64_t> expert_id);

// Adds the link tables' content as members of the owner row: clinical_work_id of
// tasks, waiting items, calendar events and inbox items; linked_projects_json of experts.
void add_pseudo_columns(Connection& connection, std::string_view table, Json& row);
// The one pseudo column a row of `table` takes, looked up by the row's id (none for a table
// without one): what add_pseudo_columns adds.
std::optional<std::pair<std::string_view, Json>> pseudo_column(Connection& connection, std::string_view table,
                                                                 std::optional<std::int64_t> id);
bool takes_pseudo_column(std::string_view table);

// The local row (other than the row's own key) that holds one of the row's secondary keys.
struct KeyHolder {
    const SecondaryKey* key;
    std::string row_key;
};
std::optional<KeyHolder> find_key_holder(Connection& connection, const SyncTableSpec& spec, const Json& row);

// Makes the local table (and the link tables) match a row in local terms. Only columns
// the table has, device-local ones excepted, are written; a live row that already holds
// every value is not touched, so update triggers do not fire for nothing.
class LocalRowWriter {
public:
    // With `defer_links` the link tables are written by flush_links(): a row may name a work
    // that arrives later in the same file.
    explicit LocalRowWriter(Connection& connection, bool defer_links = false)
        : connection_(connection), defer_links_(defer_links) {}
    void write(const SyncTableSpec& spec, const Json& row);
    // A row new to this device: with `defer_links` one that names a row not here yet waits for
    // flush_links(), so parents arriving later in the file come first. While a child waits
    // for its parent SQLite checks every parent insert against the child tables, and a child
    // column without an index makes that a scan per row.
    // `written` runs once the row is in, so what stands beside it (its version) never goes
    // in before it.
    void write_new(const SyncTableSpec& spec, const Json& row, std::function<void()> written = {});
    void flush_links();
    // After a row was deleted: parents found before may be gone.
    void forget_parents() { present_parents_.clear(); }
    // The same between batches: only rows whose parents are in now; the others wait on.
    void flush_ready();
    // Forgets every row and link still waiting, for a file rolled back.
    void discard() {
        present_parents_.clear();
        waiting_rows_.clear();
        deferred_.clear();
        held_inserts_.clear();
        held_keys_.clear();
    }

private:
    // A new row of a full-text indexed table, held for one multi-row INSERT.
    struct HeldInsert {
        const SyncTableSpec* spec;
        std::string columns;  // quoted names, comma separated
        std::vector<Json> values;
        std::int64_t key;
    };
    void flush_inserts();
    // The held inserts, then the deferred link writes; forgets the parents found so far.
    void write_held_and_links();
    bool feeds_text_index(std::string_view table);
    // Whether the row of that key waits among the held inserts.
    bool is_held(std::string_view table, const Json& key);
    void write_links(const std::function<void()>& links);
    // Writes the row's own columns; `pseudo_column` is written by the caller.
    void write_plain(const SyncTableSpec& spec, const Json& row, std::string_view pseudo_column = {});
    // A table's names as the statements need them, read once.
    struct TableInfo {
        std::string table, key_column, exists_sql;
        std::map<std::string, std::string, std::less<>> writable;  // column → quoted, key and local ones left out
    };
    const TableInfo& table_info(const SyncTableSpec& spec);
    // A row's members as (quoted column, value), in column order.
    using Members = std::vector<std::pair<const std::string*, const Json*>>;
    Members writable_members(const TableInfo& info, const Json& row, std::string_view pseudo_column);
    void update_changed(const TableInfo& info, const Members& members, const Json& key);
    void insert_new(const SyncTableSpec& spec, const TableInfo& info, Members& members, const Json& key);

    Connection& connection_;
    bool defer_links_;
    bool parents_present(const SyncTableSpec& spec, const Json& row);

    struct WaitingRow {
        const SyncTableSpec* spec;
        std::string text;
        std::function<void()> written;
    };
    std::vector<WaitingRow> waiting_rows_;
    std::vector<std::function<void()>> deferred_;
    std::vector<HeldInsert> held_inserts_;
    RowIdSet held_keys_;  // sync_row_id of each held row
    std::map<std::string, bool, std::less<>> text_indexed_;
    // Full-width multi-row inserts, prepared once per table and columns: parsing thousands of
    // placeholders again at every flush costs as much as a share of the rows' writing.
    std::map<std::string, Statement, std::less<>> full_inserts_;
    std::map<std::string, TableInfo, std::less<>> tables_;
    RowIdSet present_parents_;  // sync_row_id of parents found in this batch
};

}  // namespace qalo
