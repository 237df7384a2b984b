/*
 * Finishes tasks and waiting items, takes a completion back from its stored receipt, and deletes
 * confirmed records. Completion reads a snapshot of the row and its linked proposals, updates the
 * row, reads a second snapshot and stores both as JSON. Undo compares the live rows with the
 * second snapshot and restores from the first. Both then raise the epoch of the record's round.
 * Completion, undo and deletion open their immediate transaction before reading the record, so the
 * state they check is the state they change.
 */
#include "matters/manual_completion.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "matters/record_deletion.hpp"
#include "util/coded_error.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// The receipt listing spells out its own LIMIT 100, so change both together or kept receipts will
// be missing from the list.
constexpr std::size_t kept_receipts = 100;

// The table and column names are formatted into SQL text because identifiers cannot be bound; they
// must stay constants from completion_target. The finished status is bound as a value.
struct CompletionTarget {
    std::string_view table;
    std::string_view time_column;
    std::string_view finished_status;
};

// The closed mapping from entity kinds to what completing them writes.
const CompletionTarget& completion_target(std::string_view kind) {
    static constexpr CompletionTarget task{"tasks", "completed_at", "done"};
    static constexpr CompletionTarget waiting{"waiting_items", "resolved_at", "resolved"};
    if (kind == "task") return task;
    if (kind == "waiting") return waiting;
    throw Refusal("matters.completion_kind_unsupported", "不支持的完成类型");
}

// An absent key, a null and a value of another type all give nullopt. A number stored as 3.0 is a
// float in JSON and gives nullopt too.
std::optional<std::int64_t> int_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Returns a reference into the object, or to one shared null when the key is absent, so the object
// must outlive the result. Calls can be chained without checks, since a lookup in that null
// answers null again.
const Json& member(const Json& object, std::string_view key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

// A column that is not text takes the same path as broken JSON: the parse throws and the caller
// sees the receipt_unreadable refusal.
Json parse_snapshot(const Json& stored) {
    const std::string text = stored.is_string() ? stored.get<std::string>() : std::string();
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        throw Refusal("matters.receipt_unreadable", fmt::format("撤销凭据无法读取：{}", e.what()), {{"detail", e.what()}});
    }
}

// Written with the activity log's columns; workspace, path and dedupe key stay NULL.
std::int64_t insert_event(Connection& connection, std::int64_t at, std::string_view event_type,
                          std::string_view entity_type, std::int64_t entity_id, std::optional<std::int64_t> work_id,
                          std::string_view display_text, const Json& metadata) {
    connection.execute(
        "INSERT INTO activity_events(timestamp,event_type,entity_type,entity_id,work_id,display_text,metadata_json) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        at, event_type, entity_type, entity_id, work_id, display_text, metadata.dump());
    return connection.last_insert_rowid();
}

Json summary(const std::string& id, std::string_view kind, std::int64_t entity_id, const Json& title,
             std::int64_t created_at, const Json& undone_at) {
    Json j = Json::object();
    j["id"] = id;
    j["entity_kind"] = kind;
    j["entity_id"] = entity_id;
    j["title"] = title;
    j["created_at"] = created_at;
    j["undone_at"] = undone_at;
    return j;
}

}  // namespace

// Opens no transaction, so callers that act on the result must hold one. The kind is mapped first,
// which keeps an unsupported kind from reaching the SQL text.
Json read_recovery_snapshot(Connection& connection, std::string_view kind, std::int64_t id) {
    const CompletionTarget& target = completion_target(kind);
    auto rows = query_json_rows(connection, fmt::format("SELECT * FROM {} WHERE id=?1", target.table), {id});
    if (rows.empty()) throw DbError::not_found("事项");
    Json proposals = Json::array();
    // The order by p.id matters: undo compares snapshots as JSON arrays, where the same rows in
    // another order would count as a change.
    for (Json& row : query_json_rows(connection,
                                     "SELECT p.* FROM ai_proposals p JOIN ai_proposal_outcomes o ON o.proposal_id=p.id "
                                     "WHERE o.kind=?1 AND o.target_id=?2 ORDER BY p.id",
                                     {std::string(kind), id})) {
        proposals.push_back(std::move(row));
    }
    Json snapshot = Json::object();
    snapshot["entity"] = std::move(rows.front());
    snapshot["proposals"] = std::move(proposals);
    return snapshot;
}

Json complete_item_with_receipt(Connection& connection, std::string_view kind, std::int64_t id) {
    const CompletionTarget& target = completion_target(kind);
    // The immediate transaction takes the write lock before the first read, so no other connection
    // can change the row between the two snapshots.
    WriteTransaction transaction = begin_immediate(connection);
    const Json before = read_recovery_snapshot(connection, kind, id);
    const Json& entity = before["entity"];
    // Completing a finished record again would store a receipt whose earlier state is already
    // finished, and undoing that would reopen nothing.
    if (text_member(entity, "status") == target.finished_status) throw Refusal("matters.already_finished", "事项已经完成，请刷新");

    const std::int64_t now = unix_now();
    // MAX makes updated_at rise even when the clock stands still or goes back: a row at 1000
    // completed at 1000 becomes 1001, and one completed at 1500 becomes 1500.
    connection.execute(fmt::format("UPDATE {} SET status=?1,{}=?2,updated_at=MAX(updated_at+1,?2) WHERE id=?3",
                                   target.table, target.time_column),
                       target.finished_status, now, id);
    // Read back from the database instead of being assembled here, so it holds the new updated_at
    // exactly as stored. Undo requires the live rows to equal this snapshot.
    const Json after = read_recovery_snapshot(connection, kind, id);

    const std::string receipt_id = new_uuid_v4();
    const Json& title = member(entity, "title");
    const std::string title_text = title.is_string() ? title.get<std::string>() : std::string("事项");
    Json metadata = Json::object();
    metadata["manual_completion_receipt_id"] = receipt_id;
    // The event is inserted before the receipt because its row id is saved in the receipt, where
    // undo looks it up.
    const std::int64_t event_id =
        insert_event(connection, now, fmt::format("{}.completed", kind), kind, id, int_member(entity, "work_id"),
                     fmt::format("完成 {}", title_text), metadata);

    Json stored_before = Json::object();
    stored_before["completion_event_id"] = event_id;
    stored_before["entity"] = entity;
    stored_before["proposals"] = before["proposals"];
    connection.execute(
        "INSERT INTO manual_completion_receipts(id,entity_kind,entity_id,title,before_json,after_json,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        receipt_id, kind, id, title_text, stored_before.dump(), after.dump(), now);
    // Runs after the insert, so the new receipt counts towards the limit: with 100 kept before,
    // 101 are present and the last in this order goes. The rowid settles ties between receipts of
    // the same time, and undone receipts take up places as well.
    connection.execute(
        "DELETE FROM manual_completion_receipts WHERE id NOT IN (SELECT id FROM manual_completion_receipts ORDER BY "
        "created_at DESC,rowid DESC LIMIT ?1)",
        static_cast<std::int64_t>(kept_receipts));
    bump_round_epochs(connection, kind, id);
    commit_transaction(transaction);
    return summary(receipt_id, kind, id, title, now, nullptr);
}

void undo_completion_receipt(Connection& connection, std::string_view receipt_id) {
    WriteTransaction transaction = begin_immediate(connection);
    // The undone_at condition makes a receipt usable once; a second undo finds no row and fails as
    // not found.
    const auto rows = query_json_rows(
        connection, "SELECT * FROM manual_completion_receipts WHERE id=?1 AND undone_at IS NULL",
        {std::string(receipt_id)});
    if (rows.empty()) throw DbError::not_found("可撤销记录");
    const Json& receipt = rows.front();
    const auto kind = text_member(receipt, "entity_kind");
    if (!kind) throw Refusal("matters.receipt_kind_invalid", "凭据类型无效");
    const std::int64_t entity_id = int_member(receipt, "entity_id").value_or(0);
    const Json before = parse_snapshot(member(receipt, "before_json"));
    const Json after = parse_snapshot(member(receipt, "after_json"));

    // The comparison covers the whole row and the set of linked proposals. If completion left
    // updated_at at 1001 and a later edit made it 1002, the undo is refused, even if the edit put
    // the same title back. A record deleted since then already fails inside the snapshot read as
    // not found.
    const Json current = read_recovery_snapshot(connection, *kind, entity_id);
    if (!same_json_value(current, after)) {
        throw Refusal("matters.changed_since_completion", "事项或相关建议已有后续修改，无法安全撤销");
    }

    const CompletionTarget& target = completion_target(*kind);
    const std::int64_t now = unix_now();
    const Json& entity = member(before, "entity");
    const auto restored_status = text_member(entity, "status");
    // Only the status and the completion time go back; updated_at moves forward from its present
    // value, so a version read before the undo no longer matches. The time is usually null in the
    // earlier row and is cleared by the empty optional.
    connection.execute(fmt::format("UPDATE {} SET status=?1,{}=?2,updated_at=MAX(updated_at+1,?3) WHERE id=?4",
                                   target.table, target.time_column),
                       restored_status, int_member(entity, target.time_column), now, entity_id);
    const Json& proposals = member(before, "proposals");
    if (proposals.is_array()) {
        // Status and decided_at are the two proposal columns written back; the comparison above
        // has shown that the rest still equal the second snapshot.
        for (const Json& proposal : proposals) {
            connection.execute(
                "UPDATE ai_proposals SET status=?1,decided_at=?2,updated_at=MAX(updated_at+1,?3) WHERE id=?4",
                text_member(proposal, "status"), int_member(proposal, "decided_at"), now,
                int_member(proposal, "id"));
        }
    }
    bump_round_epochs(connection, *kind, entity_id);

    const Json& title = member(entity, "title");
    const std::string title_text = title.is_string() ? title.get<std::string>() : std::string("事项");
    // The undo event refers to the completion event when the receipt holds its id, such as
    // activity 57, and otherwise to the record, such as task 12. The entity type and the id must
    // be chosen by the same test, or the event would pair an id with the wrong table.
    const auto completion_event = int_member(before, "completion_event_id");
    Json metadata = Json::object();
    metadata["manual_completion_receipt_id"] = std::string(receipt_id);
    metadata["restored_status"] = restored_status ? Json(*restored_status) : Json(nullptr);
    insert_event(connection, now, fmt::format("{}.completion_undone", *kind),
                 completion_event ? std::string_view("activity") : std::string_view(*kind),
                 completion_event.value_or(entity_id), int_member(entity, "work_id"),
                 fmt::format("撤销完成 {}，已恢复待处理状态", title_text), metadata);
    // Marked in the same transaction as the restore, so a failure cannot leave a restored record
    // with a receipt that still looks usable.
    connection.execute("UPDATE manual_completion_receipts SET undone_at=?1 WHERE id=?2", now, receipt_id);
    commit_transaction(transaction);
}

Json query_manual_completion_receipts(Connection& connection) {
    Json list = Json::array();
    for (const Json& row : query_json_rows(connection,
                                           "SELECT id,entity_kind,entity_id,title,created_at,undone_at FROM "
                                           "manual_completion_receipts ORDER BY created_at DESC,rowid DESC LIMIT 100")) {
        Json j = Json::object();
        // Each summary gets all six keys, with null where the row has no value, so undone_at is
        // present for receipts still open to undo.
        for (const char* key : {"id", "entity_kind", "entity_id", "title", "created_at", "undone_at"}) {
            j[key] = member(row, key);
        }
        list.push_back(std::move(j));
    }
    return list;
}

void delete_item_confirmed(Connection& connection, std::string_view kind, std::int64_t id, bool confirmed,
                           std::int64_t expected_updated_at, const Json& expected_record) {
    WriteTransaction transaction = begin_immediate(connection);
    // This read also limits deletion here to tasks and waiting items, although
    // delete_record_and_close_proposals accepts more kinds.
    const Json snapshot = read_recovery_snapshot(connection, kind, id);
    const Json& entity = snapshot["entity"];
    // The full comparison catches a change that left updated_at alone. A row without an integer
    // updated_at yields nullopt, which equals no expected number.
    const bool current = confirmed && int_member(entity, "updated_at") == expected_updated_at &&
                         same_json_value(entity, expected_record);
    if (!current) throw Refusal("matters.deletion_version_stale", "请确认删除当前版本；事项已变化时需刷新后确认");
    delete_record_and_close_proposals(connection, kind, id);
    commit_transaction(transaction);
}

// Tries the scopes from widest to narrowest: task 7 of work 3 gives work:3; without a work, a
// linked proposal's own scope is taken; failing that, the result is tasks:7.
std::string completion_round_scope(Connection& connection, std::string_view kind, std::int64_t id) {
    const CompletionTarget& target = completion_target(kind);
    if (const auto work_id = connection.query_int(fmt::format("SELECT work_id FROM {} WHERE id=?1", target.table), id)) {
        return fmt::format("work:{}", *work_id);
    }
    // Work scopes and 'loose' are skipped because they do not belong to this record alone.
    // Ordering by scope makes the pick repeatable when several proposals qualify.
    if (auto scope = connection.query_text(
            "SELECT s.scope FROM ai_proposal_outcomes o JOIN secretary_proposal_scopes s ON "
            "s.proposal_id=o.proposal_id WHERE o.kind=?1 AND o.target_id=?2 AND s.scope NOT LIKE 'work:%' AND "
            "s.scope<>'loose' ORDER BY s.scope LIMIT 1",
            kind, id)) {
        return std::move(*scope);
    }
    return fmt::format("{}:{}", target.table, id);
}

// Runs in the caller's transaction, so the epoch moves only if the record's change is committed.
// The scope comes from the row as it stands at the call; a scope without a round updates nothing
// and is no error.
void bump_round_epochs(Connection& connection, std::string_view kind, std::int64_t id) {
    const std::string scope = completion_round_scope(connection, kind, id);
    connection.execute("UPDATE secretary_rounds SET epoch=epoch+1,active_run=NULL WHERE scope=?1", scope);
}

}  // namespace qalo
