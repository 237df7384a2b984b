/*
 * Reduces the journal of pending edits to the last edit of each field of each row. Rows come from
 * the database in sequence order and their texts are gathered in one buffer; when a page is full,
 * its entries are grouped by table, helpers turn the images into field names, and those are set in
 * the table's pending rows. Because a later edit overwrites an earlier one, order must hold within
 * a table but not between tables. What goes wrong on a helper is kept in the entry and rethrown on
 * the calling thread once the page is done.
 */
#include "sync/fold_journal.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/formats.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
#include "util/batch_preparer.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

// A missing image becomes a JSON null, which read_images takes as "no row on this side".
Json parse_image(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    try {
        return parse_sync_row(*text);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::journal_invalid, "待同步修改记录损坏");
    }
}

// The journal's insert images of one table name the same members in the same order.
const std::vector<std::string>& intern_names(TableJournal& table, const std::vector<std::string_view>& names) {
    // Only the newest list is compared, so names that alternate between two sets add a list at
    // each switch. Rows keep a pointer to their list, and it stays good because appending to a
    // deque does not move the lists already there.
    if (table.name_lists.empty() ||
        !std::equal(table.name_lists.back().begin(), table.name_lists.back().end(), names.begin(), names.end())) {
        table.name_lists.emplace_back(names.begin(), names.end());
    }
    return table.name_lists.back();
}

}  // namespace

namespace {

// One journal entry as read, its texts in the page's buffer, and what its images say once a
// helper has read them: the member names of an insert, the fields an edit changed, or a
// deletion.
struct JournalEntry {
    PendingEdit edit;
    // Offset and length in the page's buffer, not views: the buffer still grows, and may move,
    // while the page is being filled.
    std::pair<std::size_t, std::size_t> table, key, before, after;
    bool has_before = false, has_after = false;
    // Views into the page's buffer, so they must be used before the page is cleared.
    std::optional<std::vector<std::string_view>> insert_names;
    std::vector<std::string> changed;
    bool deleted = false;
    std::exception_ptr failure;
};

// Entries read a page at a time: the journal is never held whole.
constexpr std::size_t journal_page = 4096;

// Compares the two images by member: {"a":1,"b":2} before and {"a":1,"b":3} after leave just "b"
// in changed. A member that the after image lacks is not noted.
void read_images(std::string_view bytes, JournalEntry& entry) {
    const auto text = [&](const std::pair<std::size_t, std::size_t>& at) { return bytes.substr(at.first, at.second); };
    try {
        // An insert stamps every member of its image: their names are all it takes.
        if (!entry.has_before && entry.has_after) {
            entry.insert_names = flat_row_names(text(entry.after));
            // An image the direct reader gives up on goes on below, where the missing before image
            // makes every member count as changed: the same fields by a slower way.
            if (entry.insert_names) return;
        }
        const Json before = parse_image(entry.has_before ? std::optional<std::string>(text(entry.before)) : std::nullopt);
        const Json after = parse_image(entry.has_after ? std::optional<std::string>(text(entry.after)) : std::nullopt);
        if (after.is_null()) {
            entry.deleted = true;
        } else if (after.is_object()) {
            for (auto it = after.begin(); it != after.end(); ++it) {
                if (before.is_object()) {
                    const auto old = before.find(it.key());
                    if (old != before.end() && json_equal_strict(*old, *it)) continue;
                }
                entry.changed.push_back(it.key());
            }
        } else {
            throw_sync(sync_code::journal_invalid, "修改记录格式无效");
        }
    } catch (...) {
        // This runs on a helper, so the exception is stored for apply_page to rethrow.
        entry.failure = std::current_exception();
    }
}

// Reads the journal a page at a time: each table's entries of a page are read and applied on
// one helper, in their order.
class JournalReader {
public:
    JournalReader(bool with_keys, BatchPreparer& preparer) : with_keys_(with_keys), preparer_(preparer) {}

    Journal read(Connection& connection) {
        sync_db(sync_code::db_read, [&] {
            Statement statement = connection.query(
                "SELECT seq,table_name,row_key,before_json,after_json,occurred_at_ms FROM sync_pending_edits ORDER "
                "BY seq");
            while (statement.step()) {
                add_entry(statement);
                if (entries_.size() == journal_page) {
                    // The entries point into bytes_ by offset, so the page must be applied before
                    // both are cleared, and both are cleared together.
                    apply_page();
                    entries_.clear();
                    bytes_.clear();
                }
            }
            // Takes the last, partly filled page; after an exact multiple of journal_page it has
            // no entries.
            apply_page();
        });
        return std::move(journal_);
    }

private:
    using Span = std::pair<std::size_t, std::size_t>;

    std::string_view text(const Span& at) const { return std::string_view(bytes_).substr(at.first, at.second); }

    Span add_text(Statement& statement, int column) {
        const std::string_view text = statement.get_text_view(column);
        bytes_ += text;
        // With 10 bytes in the buffer, a text of 5 makes the size 15 and the result {10, 5}.
        return {bytes_.size() - text.size(), text.size()};
    }

    void add_entry(Statement& statement) {
        JournalEntry& entry = entries_.emplace_back();
        entry.edit = PendingEdit{statement.get_int(5), static_cast<std::uint64_t>(statement.get_int(0))};
        entry.table = add_text(statement, 1);
        entry.key = add_text(statement, 2);
        entry.has_before = !statement.is_null(3);
        if (entry.has_before) entry.before = add_text(statement, 3);
        entry.has_after = !statement.is_null(4);
        if (entry.has_after) entry.after = add_text(statement, 4);
    }

    void apply_page() {
        // Grouping runs first and on this thread, since it may add tables to the journal's map.
        // The helpers then share no entry and no TableJournal, and only read bytes_.
        group_by_table();
        {
            const auto tables = preparer_.start(
                by_table_.size(),
                [&](std::size_t t, std::size_t) { apply_table(*by_table_[t].first, by_table_[t].second); }, 1);
            for (std::size_t t = 0; t < by_table_.size(); ++t) preparer_.wait(t);
        }
        // Entries stand in sequence order, so of several failures the one with the lowest sequence
        // is thrown, whichever helper finished first.
        for (const JournalEntry& entry : entries_) {
            if (entry.failure) std::rethrow_exception(entry.failure);
        }
    }

    void group_by_table() {
        by_table_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const std::string_view table = text(entries_[i].table);
            auto it = std::find_if(by_table_.begin(), by_table_.end(), [&](const auto& t) {
                // A group is known by the table name of its first entry.
                return text(entries_[t.second.front()].table) == table;
            });
            if (it == by_table_.end()) {
                auto named = journal_.tables.find(table);
                if (named == journal_.tables.end()) {
                    named = journal_.tables.emplace(std::string(table), TableJournal{}).first;
                }
                // The pointer outlives later insertions, as a std::map does not move its elements.
                it = by_table_.insert(by_table_.end(), {&named->second, {}});
            }
            it->second.push_back(i);
            journal_.last_seq = std::max(journal_.last_seq, static_cast<std::int64_t>(entries_[i].edit.seq));
        }
    }

    void apply_table(TableJournal& table, const std::vector<std::size_t>& indexes) {
        for (const std::size_t i : indexes) {
            JournalEntry& entry = entries_[i];
            read_images(bytes_, entry);
            // Later entries of this table are left unread, as the whole read ends with the
            // exception.
            if (entry.failure) return;  // thrown in its turn
            try {
                apply_entry(table, entry);
            } catch (...) {
                entry.failure = std::current_exception();
                return;
            }
        }
    }

    void apply_entry(TableJournal& table, JournalEntry& entry) const {
        const std::string_view key = text(entry.key);
        if (with_keys_) table.keys.emplace(key);
        auto found = table.pending.find(key);
        // The row is entered even when the edit changed no field, so find() still reports it as
        // journaled.
        if (found == table.pending.end()) found = table.pending.emplace(std::string(key), PendingFields{}).first;
        PendingFields& fields = found->second;
        if (entry.insert_names) {
            fields.set_all(intern_names(table, *entry.insert_names), entry.edit);
        } else if (entry.deleted) {
            // A deletion is recorded as an edit of a field with this name, next to the row's real
            // fields.
            fields.set("__deleted", entry.edit);
        } else {
            for (const auto& name : entry.changed) fields.set(name, entry.edit);
        }
        // Let go here, where they were made.
        entry.insert_names.reset();
        entry.changed = {};
    }

    const bool with_keys_;
    BatchPreparer& preparer_;
    Journal journal_;
    std::string bytes_;
    std::vector<JournalEntry> entries_;
    std::vector<std::pair<TableJournal*, std::vector<std::size_t>>> by_table_;
};

}  // namespace

Journal read_journal(Connection& connection, bool with_keys, BatchPreparer& preparer) {
    return JournalReader(with_keys, preparer).read(connection);
}

}  // namespace qalo
