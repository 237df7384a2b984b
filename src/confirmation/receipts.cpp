/*
 * Reverses a stored confirmation by replaying its recorded row changes from last to first, and
 * lists stored receipts. The undo parses changes_json into StoredChange values and checks clinical
 * relations over the whole list before the first write. Each change then passes through
 * undo_change, which compares the live row with the recorded after state and hands it to
 * restore_row or delete_row. One Dependants object serves the whole replay, so the schema is read
 * at most once. The commit is the last step, so a Refusal thrown by a helper leaves with nothing
 * committed.
 */
#include "confirmation/receipts.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "confirmation/change_capture.hpp"
#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"
#include "works/project_relations.hpp"

namespace qalo {
namespace {

// Opening of the undo_changed_since refusal; undo_change appends the name of the record that
// differs.
constexpr std::string_view changed_since = "这些事项已被后续修改，无法安全撤销。未覆盖任何新记录。";

// The label is for messages, while kind is the value stored in columns such as entity_kind. An
// empty kind, as for ai_proposals, makes Dependants::find stop after the foreign keys.
struct TableLabel {
    std::string_view table, label, kind;
};
// The record kinds other records name by (kind, id) instead of a foreign key.
constexpr TableLabel table_labels[] = {
    {"works", "项目", "work"},           {"tasks", "任务", "task"},
    {"waiting_items", "等待事项", "waiting"}, {"calendar_events", "日程", "calendar"},
    {"inbox_items", "收件箱条目", "inbox"},   {"resume_points", "进展记录", "resume_point"},
    {"kol_insights", "专家洞察", "kol_insight"}, {"ai_proposals", "建议", ""}};

// Null means the table has no entry: describe_record then shows the raw table name, and
// Dependants::find skips the search by kind.
const TableLabel* label_of(std::string_view table) {
    for (const TableLabel& entry : table_labels) {
        if (entry.table == table) return &entry;
    }
    return nullptr;
}

// A key holding just an id becomes "#12"; other keys list their members, so a=1 and b="x" give
// (a=1, b="x"). Values are dumped as JSON, which keeps the quotes around strings.
std::string describe_key(const Json& key) {
    if (key.size() == 1 && key.contains("id")) return fmt::format("#{}", key["id"].dump());
    std::string out;
    for (auto it = key.begin(); it != key.end(); ++it) {
        out += fmt::format("{}{}={}", out.empty() ? "" : ", ", it.key(), it->dump());
    }
    return "(" + out + ")";
}

// How a refusal names a row: "任务 #12", or the table's own name.
std::string describe_record(std::string_view table, const Json& key) {
    const TableLabel* label = label_of(table);
    return fmt::format("{} {}", label ? label->label : table, describe_key(key));
}

// One row's state on both sides of the confirmation. Undo requires the live row to equal after,
// then puts before back.
struct StoredChange {
    std::string table;
    Json key;
    Json before;  // null when the confirmation inserted the row
    Json after;   // null when it deleted the row
};

// Turns the stored text into changes in their recorded order, which the reverse replay relies on.
// A JsonReadError, from the parser or from the shape checks here, becomes one receipt_invalid
// refusal, so callers see a single error for a malformed receipt.
std::vector<StoredChange> read_changes(std::string_view text) {
    try {
        // A repeated key is refused because it would leave two candidate values for the same
        // column or state.
        const Json list = read_outside_json(text, {.repeated_keys = RepeatedKeys::refuse}).take_root();
        if (!list.is_array()) throw JsonReadError("not a list");
        std::vector<StoredChange> changes;
        for (const Json& item : list) {
            if (!item.is_object() || !item.contains("table") || !item["table"].is_string() || !item.contains("key")) {
                throw JsonReadError("not a change");
            }
            // An absent before or after reads as null, so a change without before is undone as an
            // insertion. The key is only tested for presence here; undo_change checks its shape.
            auto member = [&](const char* name) { return item.contains(name) ? item[name] : Json(nullptr); };
            changes.push_back({item["table"].get<std::string>(), item["key"], member("before"), member("after")});
        }
        return changes;
    } catch (const JsonReadError&) {
        throw Refusal("confirmation.receipt_invalid", "撤销凭据无效");
    }
}

// A null state, a missing member and a non-string value all give false, so callers can pass the
// before of an inserted row directly.
bool is_text(const Json& state, std::string_view member, std::string_view text) {
    if (!state.is_object()) return false;
    const auto found = state.find(member);
    return found != state.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

// Gives no value for a null state, a missing member or a value json_int64 does not accept, so
// comparing the result with an id is then simply unequal.
std::optional<std::int64_t> int_member(const Json& state, std::string_view member) {
    if (!state.is_object()) return std::nullopt;
    const auto found = state.find(member);
    return found == state.end() ? std::nullopt : json_int64(*found);
}

// A clinical study the receipt created, or made clinical, may lose that role only when
// every relation pointing at it came from the same receipt.
void check_clinical_relations(Connection& c, const std::vector<StoredChange>& changes) {
    // Runs before the replay, while the relations created by the receipt are still in the database
    // and can be matched to their recorded changes.
    for (const StoredChange& change : changes) {
        if (change.table != "works") continue;
        const bool created = change.before.is_null();
        // Only the transition counts: a work that was already clinical before the confirmation
        // keeps that role after undo and needs no check here.
        const bool made_clinical = !change.after.is_null() && is_text(change.after, "category", "clinical") &&
                                   !is_text(change.before, "category", "clinical");
        if (!created && !made_clinical) continue;
        const std::int64_t work_id = int_member(change.key, "id").value_or(0);
        for (const ProjectRelation& relation : query_project_relations_for_work(c, work_id)) {
            // The relation is the receipt's own when a recorded change made it point at this work.
            // For work 7, an inserted relation has no before value and after 7, so it passes; one
            // that already held 7 before the confirmation does not, and the undo is refused.
            const bool ours = std::any_of(changes.begin(), changes.end(), [&](const StoredChange& other) {
                return other.table == "project_relations" && int_member(other.key, "id") == relation.id &&
                       int_member(other.after, "clinical_work_id") == work_id &&
                       int_member(other.before, "clinical_work_id") != work_id;
            });
            if (!ours) throw Refusal("confirmation.undo_clinical_link_later", "项目已有后续临床研究关联，无法安全撤销。未修改任何记录。");
        }
    }
}

// Every reference another row may hold to a created row, read from the schema's
// foreign keys once per undo, plus the references by (kind, id).
class Dependants {
public:
    // Nothing is read until the first find call, so an undo that deletes no row keyed by id alone
    // skips the schema scan.
    Dependants(Connection& c, std::string_view receipt_id) : c_(c), receipt_id_(receipt_id) {}

    // The first row outside the receipt that still names the created row, described.
    std::optional<std::string> find(std::string_view table, std::int64_t id) {
        load();
        // The replay runs backwards, so rows the receipt created later than this one are already
        // gone and do not show up as dependants.
        for (const ForeignKey& fk : foreign_keys_) {
            if (fk.target != table) continue;
            // Table and column names cannot be bound as parameters, so they are quoted into the
            // text; the id itself is bound.
            const std::string sql = fmt::format("SELECT rowid FROM {} WHERE {}=?1", quote_sql_identifier(fk.table),
                                                quote_sql_identifier(fk.column));
            // Activity rows at or below the floor are ignored. With a floor of 50, row 50 does not
            // block the deletion but row 51 does.
            const auto row = fk.table == "activity_events" ? c_.query_int(sql + " AND id>?2", id, activity_floor_)
                                                           : c_.query_int(sql, id);
            if (row) return fmt::format("{} #{}", fk.table, *row);
        }
        const TableLabel* label = label_of(table);
        if (!label || label->kind.empty()) return std::nullopt;
        struct KindRef {
            std::string_view table, kind_column, id_column;
        };
        // These columns pair a kind with an id. Both must match, because a task and a work can
        // share the same number. A new table that refers to records this way needs an entry here,
        // as the foreign key scan cannot find it.
        static constexpr KindRef by_kind[] = {{"ai_proposal_outcomes", "kind", "target_id"},
                                              {"project_relations", "entity_kind", "entity_id"},
                                              {"capture_context", "entity_kind", "entity_id"},
                                              {"kol_actions", "entity_kind", "entity_id"},
                                              {"activity_events", "entity_type", "entity_id"}};
        for (const KindRef& ref : by_kind) {
            const std::string sql = fmt::format("SELECT rowid FROM {} WHERE {}=?1 AND {}=?2", ref.table,
                                                ref.kind_column, ref.id_column);
            // Kind and id take the first two parameters here, so the floor moves to ?3.
            const auto row = ref.table == "activity_events"
                                 ? c_.query_int(sql + " AND id>?3", label->kind, id, activity_floor_)
                                 : c_.query_int(sql, label->kind, id);
            if (row) return fmt::format("{} #{}", ref.table, *row);
        }
        return std::nullopt;
    }

private:
    struct ForeignKey {
        std::string table, column, target;
    };

    void load() {
        if (loaded_) return;
        loaded_ = true;
        std::vector<std::string> tables;
        {
            Statement list = c_.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
            while (list.step()) tables.push_back(list.get_text(0));
        }
        for (const std::string& table : tables) {
            // In SQLite's foreign_key_list result, column 2 is the referenced table and column 3
            // the referencing column. A composite foreign key yields one entry per column.
            Statement keys = c_.query(fmt::format("PRAGMA foreign_key_list({})", quote_sql_identifier(table)));
            while (keys.step()) foreign_keys_.push_back({table, keys.get_text(3), keys.get_text(2)});
        }
        // Activity the confirmation itself logged is no later dependant.
        activity_floor_ = c_.query_int(
                                "SELECT MAX(id) FROM activity_events WHERE event_type='ai.proposal.confirmed' AND "
                                "entity_type='proposal' AND entity_id IN (SELECT value FROM proposal_receipts,"
                                "json_each(proposal_receipts.proposal_ids_json) WHERE proposal_receipts.id=?1)",
                                receipt_id_)
                              .value_or(0);
    }

    Connection& c_;
    std::string receipt_id_;
    bool loaded_ = false;
    std::vector<ForeignKey> foreign_keys_;
    // Stays 0 when the receipt's proposals have no confirmation event; then activity rows with a
    // positive id count as later ones.
    std::int64_t activity_floor_ = 0;
};

// Writes the before state with an upsert, which covers both an updated row that still exists and a
// deleted row that has to come back.
void restore_row(Connection& c, const StoredChange& change, const std::vector<CapturedColumn>& columns) {
    if (!change.before.is_object()) throw Refusal("confirmation.undo_before_invalid", "撤销原值无效");
    std::string names, marks, keys, updates;
    for (const CapturedColumn& column : columns) {
        // The whole column list is checked while the statement is being built, so a stored row
        // lacking a column is refused before this row is touched.
        if (!change.before.contains(column.name)) {
            const std::string record = describe_record(change.table, change.key);
            throw Refusal("confirmation.undo_before_field_missing",
                          fmt::format("撤销原值缺少字段 {}（{}），无法安全撤销。未修改任何记录。", column.name, record),
                          {{"field", column.name}, {"record", record}});
        }
        const std::string quoted = quote_sql_identifier(column.name);
        names += (names.empty() ? "" : ",") + quoted;
        marks += marks.empty() ? "?" : ",?";
        // Key columns form the conflict target and the rest form the SET list. With key id and
        // column title, quoting aside, the tail reads ON CONFLICT(id) DO UPDATE SET
        // title=excluded.title. A table made only of key columns has nothing to set and gets DO
        // NOTHING.
        if (column.key) {
            keys += (keys.empty() ? "" : ",") + quoted;
        } else {
            updates += fmt::format("{}{}=excluded.{}", updates.empty() ? "" : ",", quoted, quoted);
        }
    }
    // The conflict target is the primary key itself: a targetless upsert would settle on
    // whichever unique index fires first.
    const std::string action = updates.empty() ? "DO NOTHING" : "DO UPDATE SET " + updates;
    Statement upsert = c.prepare(fmt::format("INSERT INTO {}({}) VALUES({}) ON CONFLICT({}) {}",
                                             quote_sql_identifier(change.table), names, marks, keys, action));
    int index = 0;
    // Binding follows the same column order that built names and marks, with SQLite parameters
    // counted from 1.
    for (const CapturedColumn& column : columns) bind_json_to_sql_value(upsert, ++index, change.before.at(column.name));
    upsert.run();
}

void delete_row(Connection& c, const StoredChange& change, Dependants& dependants) {
    const auto id = int_member(change.key, "id");
    // Dependants are searched by a single integer id, so rows with a composite or non-integer key
    // go straight to the deletion.
    if (id && change.key.size() == 1) {
        if (auto dependant = dependants.find(change.table, *id)) {
            const std::string record = describe_record(change.table, change.key);
            const ErrorParams params{{"dependant", *dependant}, {"record", record}};
            // Works get their own error code and wording; both refusals carry the same dependant
            // and record parameters.
            if (change.table == "works") {
                throw Refusal("confirmation.undo_work_has_dependants",
                              fmt::format("项目已有后续关联事项，无法安全撤销创建：{} 仍关联 {}", *dependant, record), params);
            }
            throw Refusal("confirmation.undo_has_dependants",
                          fmt::format("已有后续关联记录，无法安全撤销创建：{} 仍关联 {}", *dependant, record), params);
        }
    }
    Statement statement = prepare_by_key(c, fmt::format("DELETE FROM {}", quote_sql_identifier(change.table)), change.key);
    statement.run();
}

// Validates the key, confirms the row is unchanged, then writes. The order matters because the
// write replaces or removes whatever the row holds.
void undo_change(Connection& c, const StoredChange& change, Dependants& dependants) {
    const auto columns = captured_table_columns(c, change.table);
    if (!change.key.is_object()) throw Refusal("confirmation.receipt_key_missing", "撤销凭据缺少主键");
    // An empty key starts as false because it would single out no row. With id as the key column,
    // a key naming id passes and one naming title is refused.
    bool all_key_columns = !change.key.empty();
    for (auto it = change.key.begin(); it != change.key.end(); ++it) {
        const auto column = std::find_if(columns.begin(), columns.end(),
                                         [&](const CapturedColumn& col) { return col.name == it.key(); });
        all_key_columns = all_key_columns && column != columns.end() && column->key;
    }
    if (!all_key_columns) throw Refusal("confirmation.undo_key_invalid", "撤销主键无效");

    Json current = read_current_row(c, change.table, columns, change.key, RowReading::before_undo);
    // A works change recorded without a category still matches a row whose category is null now. A
    // category filled in since then stays in the comparison and causes the refusal.
    if (change.table == "works" && change.after.is_object() && !change.after.contains("category") &&
        current.is_object() && current.contains("category") && current["category"].is_null()) {
        current.erase("category");
    }
    if (!json_equal_strict(current, change.after)) {
        const std::string record = describe_record(change.table, change.key);
        throw Refusal("confirmation.undo_changed_since", fmt::format("{}变更的记录：{}", changed_since, record),
                      {{"record", record}});
    }
    // A null before means the confirmation inserted the row, so undoing it is a deletion.
    if (!change.before.is_null()) {
        restore_row(c, change, columns);
    } else {
        delete_row(c, change, dependants);
    }
}

}  // namespace

Json to_json(const ProposalReceipt& receipt) {
    Json out = Json::object();
    out["id"] = receipt.id;
    out["proposal_ids"] = receipt.proposal_ids;
    out["created_at"] = receipt.created_at;
    out["undone_at"] = json_or_null(receipt.undone_at);
    return out;
}

std::vector<ProposalReceipt> query_proposal_receipts(Connection& c) {
    std::vector<ProposalReceipt> receipts;
    Statement rows = c.query(
        "SELECT id,proposal_ids_json,created_at,undone_at FROM proposal_receipts ORDER BY created_at DESC,rowid DESC "
        "LIMIT ?1",
        receipt_list_limit);
    while (rows.step()) {
        ProposalReceipt receipt{rows.get_text(0), {}, rows.get_int(2), rows.get_opt_int(3)};
        // Parsing without exceptions yields a discarded value for bad text, which fails the
        // is_array test, so one damaged receipt does not break the list.
        const Json ids = Json::parse(rows.get_text_view(1), nullptr, false);
        // Ids are taken all or none: [3,"x"] leaves proposal_ids empty instead of showing a
        // partial list. The receipt itself is still returned.
        if (ids.is_array() && std::all_of(ids.begin(), ids.end(), [](const Json& id) { return json_int64(id).has_value(); })) {
            for (const Json& id : ids) receipt.proposal_ids.push_back(*json_int64(id));
        }
        receipts.push_back(std::move(receipt));
    }
    return receipts;
}

void undo_proposal_receipt(Connection& c, std::string_view receipt_id) {
    // The write lock is taken before the receipt is read, so two undos cannot both find undone_at
    // empty and replay the same changes.
    WriteTransaction transaction = begin_immediate(c);
    const auto text =
        c.query_text("SELECT changes_json FROM proposal_receipts WHERE id=?1 AND undone_at IS NULL", receipt_id);
    if (!text) throw Refusal("confirmation.receipt_missing", "记录不存在或已经撤销");
    const std::vector<StoredChange> changes = read_changes(*text);
    check_clinical_relations(c, changes);
    Dependants dependants(c, receipt_id);
    // If a receipt inserts work 7 and then a task pointing at it, the task goes first and no
    // longer blocks deleting the work. If one row was changed twice, each step finds the state the
    // step before it restored.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) undo_change(c, *change, dependants);
    // Runs after the replay because it depends on the status the proposals have by then: those
    // pending lose their outcomes, the others keep them.
    c.execute(
        "DELETE FROM ai_proposal_outcomes WHERE proposal_id IN (SELECT value FROM proposal_receipts,json_each("
        "proposal_receipts.proposal_ids_json) WHERE proposal_receipts.id=?1) AND proposal_id IN (SELECT id FROM "
        "ai_proposals WHERE status='pending')",
        receipt_id);
    // The receipt is marked and kept, so it remains listed while a second undo fails the undone_at
    // test above.
    c.execute("UPDATE proposal_receipts SET undone_at=?1 WHERE id=?2", unix_now(), receipt_id);
    Json metadata = Json::object();
    metadata["receipt_id"] = receipt_id;
    c.execute(
        "INSERT INTO activity_events(timestamp,event_type,display_text,metadata_json) VALUES "
        "(?1,'ai.confirmation.undone','撤销已确认建议',?2)",
        unix_now(), metadata.dump());
    commit_transaction(transaction);
}

}  // namespace qalo
