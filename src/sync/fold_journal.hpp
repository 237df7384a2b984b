#pragma once
// The fold's reading of the journal: the last edit of each field, by row.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/text_set.hpp"

namespace qalo {

class BatchPreparer;
class Connection;

// The journal boiled down to the last edit of each field, by (table, key).
struct PendingEdit {
    std::int64_t at_ms = 0;
    std::uint64_t seq = 0;
};
// A row's handful of edited fields: a list beats a tree node per field when a first export
// reads a hundred thousand journaled inserts, and an insert keeps only its table's shared
// list of member names.
class PendingFields {
public:
    void set(std::string_view field, PendingEdit edit) {
        for (auto& [name, last] : edits_) {
            if (name == field) {
                last = edit;
                return;
            }
        }
        edits_.emplace_back(std::string(field), edit);
    }
    // Every member of an image, each name once.
    void set_all(const std::vector<std::string>& fields, PendingEdit edit) {
        if (!edits_.empty() || all_) {
            for (const auto& field : fields) set(field, edit);
            return;
        }
        all_ = &fields;
        all_edit_ = edit;
    }
    // Later edits sit in the list, so it is asked first.
    const PendingEdit* find(std::string_view field) const {
        for (const auto& [name, edit] : edits_) {
            if (name == field) return &edit;
        }
        if (all_ && std::find(all_->begin(), all_->end(), field) != all_->end()) return &all_edit_;
        return nullptr;
    }

private:
    std::vector<std::pair<std::string, PendingEdit>> edits_;
    const std::vector<std::string>* all_ = nullptr;
    PendingEdit all_edit_;
};
// One table's share of the journal, by row key.
struct TableJournal {
    TextMap<PendingFields> pending;
    std::set<std::string> keys;  // the journaled keys, when asked for
    // The member names of insert images, one list per column set; the last one is asked first.
    std::deque<std::vector<std::string>> name_lists;

    const PendingFields* find(std::string_view key) const {
        const auto it = pending.find(key);
        return it == pending.end() ? nullptr : &it->second;
    }
};

struct Journal {
    std::map<std::string, TableJournal, std::less<>> tables;  // only the tables it names
    std::int64_t last_seq = 0;  // the newest entry read: later ones are the next fold's

    const TableJournal* table(std::string_view name) const {
        const auto it = tables.find(name);
        return it == tables.end() ? nullptr : &it->second;
    }
};

// The journal, read once in sequence order; with `with_keys` also the keys it names by table.
// Each table's entries are read and applied on one of the preparer's helpers.
Journal read_journal(Connection& connection, bool with_keys, BatchPreparer& preparer);

}  // namespace qalo
