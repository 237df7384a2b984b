#pragma once
#include <functional>
#include <map>
#include <vector>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

class Connection;
struct SyncTableSpec;

// "task", "waiting", "calendar" or "inbox" for the owners of a clinical link.
std::optional<std::string_view> entity_kind_for_table(std::string_view table);

// The expert's linked work ids as compact array text, "[]" for none.
std::string linked_projects_text(Connection& connection, std::optional<std::int64_t> expert_id);

// Adds the link tables' content as members of the owner row: clinical_work_id of
// tasks, waiting items, calendar events and inbox items; linked_projects_json of experts.
void add_pseudo_columns(Connection& connection, std::string_view table, Json& row);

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
    void write_new(const SyncTableSpec& spec, const Json& row);
    void flush_links();

private:
    // A new row of a full-text indexed table, held for one multi-row INSERT.
    struct HeldInsert {
        const SyncTableSpec* spec;
        std::string columns;  // quoted names, comma separated
        std::vector<Json> values;
        std::int64_t key;
    };
    void flush_inserts();
    void write_links(const std::function<void()>& links);
    void write_plain(const SyncTableSpec& spec, const Json& row);
    const std::set<std::string>& columns_of(std::string_view table);

    Connection& connection_;
    bool defer_links_;
    std::vector<std::pair<const SyncTableSpec*, std::string>> waiting_rows_;  // row texts
    std::vector<std::function<void()>> deferred_;
    std::vector<HeldInsert> held_inserts_;
    std::map<std::string, std::set<std::string>, std::less<>> columns_;
};

}  // namespace qalo
