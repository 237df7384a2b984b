#include "sync/fold_journal.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/formats.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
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

Journal read_journal(Connection& connection, bool with_keys) {
    Journal journal;
    PendingRows& pending = journal.pending;
    NameLists name_lists(journal.name_lists);
    sync_db(sync_code::db_read, [&] {
        Statement statement = connection.query(
            "SELECT seq,table_name,row_key,before_json,after_json,occurred_at_ms FROM sync_pending_edits ORDER BY seq");
        while (statement.step()) {
            const PendingEdit edit{statement.get_int(5), static_cast<std::uint64_t>(statement.get_int(0))};
            journal.last_seq = std::max(journal.last_seq, statement.get_int(0));
            if (with_keys) journal.keys[statement.get_text(1)].insert(statement.get_text(2));
            PendingFields& fields = pending[sync_row_id(statement.get_text_view(1), statement.get_text_view(2))];
            // An insert stamps every member of its image: their names are all it takes.
            if (statement.is_null(3) && !statement.is_null(4)) {
                if (const auto names = flat_row_names(statement.get_text_view(4))) {
                    fields.set_all(name_lists.intern(statement.get_text_view(1), *names), edit);
                    continue;
                }
            }
            const Json before = parse_image(statement.get_opt_text(3));
            const Json after = parse_image(statement.get_opt_text(4));
            if (after.is_null()) {
                fields.set("__deleted", edit);
            } else if (after.is_object()) {
                for (auto it = after.begin(); it != after.end(); ++it) {
                    if (before.is_object()) {
                        const auto old = before.find(it.key());
                        if (old != before.end() && json_equal_strict(*old, *it)) continue;
                    }
                    fields.set(it.key(), edit);
                }
            } else {
                throw_sync(sync_code::journal_invalid, "修改记录格式无效");
            }
        }
    });
    return journal;
}

}  // namespace qalo
