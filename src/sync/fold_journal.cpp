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

Json parse_image(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    try {
        return parse_sync_row(*text);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::journal_invalid, "待同步修改记录损坏");
    }
}

// The journal's insert images of one table name the same members in the same order.
class NameLists {
public:
    explicit NameLists(std::deque<std::vector<std::string>>& lists) : lists_(lists) {}
    const std::vector<std::string>& intern(std::string_view table, const std::vector<std::string_view>& names) {
        auto& last = last_[std::string(table)];
        if (!last || !std::equal(last->begin(), last->end(), names.begin(), names.end())) {
            last = &lists_.emplace_back(names.begin(), names.end());
        }
        return *last;
    }

private:
    std::deque<std::vector<std::string>>& lists_;
    std::unordered_map<std::string, const std::vector<std::string>*> last_;
};

}  // namespace

namespace {

// One journal entry as read, its texts in the page's buffer, and what its images say once a
// helper has read them: the member names of an insert, the fields an edit changed, or a
// deletion.
struct JournalEntry {
    PendingEdit edit;
    std::pair<std::size_t, std::size_t> table, key, before, after;
    bool has_before = false, has_after = false;
    std::optional<std::vector<std::string_view>> insert_names;
    std::vector<std::string> changed;
    bool deleted = false;
    std::exception_ptr failure;
};

// A page of entries read at a time: the images are read on helpers while the next entries wait.
constexpr std::size_t journal_page = 4096;

void read_images(std::string_view bytes, JournalEntry& entry) {
    const auto text = [&](const std::pair<std::size_t, std::size_t>& at) { return bytes.substr(at.first, at.second); };
    try {
        // An insert stamps every member of its image: their names are all it takes.
        if (!entry.has_before && entry.has_after) {
            entry.insert_names = flat_row_names(text(entry.after));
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
        entry.failure = std::current_exception();
    }
}

}  // namespace

Journal read_journal(Connection& connection, bool with_keys) {
    Journal journal;
    PendingRows& pending = journal.pending;
    NameLists name_lists(journal.name_lists);
    BatchPreparer preparer(spare_cores(3), 256);
    std::string bytes;
    std::vector<JournalEntry> entries;
    const auto apply_page = [&] {
        const BatchPreparer::Batch images = preparer.start(
            entries.size(), [&](std::size_t i, std::size_t) { read_images(bytes, entries[i]); });
        const auto text = [&](const std::pair<std::size_t, std::size_t>& at) {
            return std::string_view(bytes).substr(at.first, at.second);
        };
        for (std::size_t i = 0; i < entries.size(); ++i) {
            preparer.wait(i);
            JournalEntry& entry = entries[i];
            if (entry.failure) std::rethrow_exception(entry.failure);
            const std::string_view table = text(entry.table), key = text(entry.key);
            journal.last_seq = std::max(journal.last_seq, static_cast<std::int64_t>(entry.edit.seq));
            if (with_keys) journal.keys[std::string(table)].insert(std::string(key));
            PendingFields& fields = pending[sync_row_id(table, key)];
            if (entry.insert_names) {
                fields.set_all(name_lists.intern(table, *entry.insert_names), entry.edit);
            } else if (entry.deleted) {
                fields.set("__deleted", entry.edit);
            } else {
                for (const auto& name : entry.changed) fields.set(name, entry.edit);
            }
        }
    };
    sync_db(sync_code::db_read, [&] {
        // Room for every row at once: the seq numbers bound the entries.
        const auto span = connection.query_int("SELECT max(seq)-min(seq)+1 FROM sync_pending_edits").value_or(0);
        pending.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(span, 0, 1 << 20)));
        Statement statement = connection.query(
            "SELECT seq,table_name,row_key,before_json,after_json,occurred_at_ms FROM sync_pending_edits ORDER BY seq");
        const auto add_text = [&](int column) -> std::pair<std::size_t, std::size_t> {
            const std::string_view text = statement.get_text_view(column);
            bytes += text;
            return {bytes.size() - text.size(), text.size()};
        };
        while (statement.step()) {
            JournalEntry& entry = entries.emplace_back();
            entry.edit = PendingEdit{statement.get_int(5), static_cast<std::uint64_t>(statement.get_int(0))};
            entry.table = add_text(1);
            entry.key = add_text(2);
            entry.has_before = !statement.is_null(3);
            if (entry.has_before) entry.before = add_text(3);
            entry.has_after = !statement.is_null(4);
            if (entry.has_after) entry.after = add_text(4);
            if (entries.size() == journal_page) {
                apply_page();
                entries.clear();
                bytes.clear();
            }
        }
        apply_page();
    });
    return journal;
}

}  // namespace qalo
