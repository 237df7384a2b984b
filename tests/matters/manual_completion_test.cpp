/*
 * Exercises completing, undoing and deleting tasks and waiting items through the fixture's
 * commands, then checks the tables behind them. Completing a record returns a receipt, resolves
 * linked proposals, raises the epoch of the matching round and logs an event. Undo takes the
 * receipt id and puts the earlier state back, but only while the record and its proposals are as
 * the completion left them. Deleting works from a different proof: the caller must confirm and
 * send back the version and the full record as last listed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "matters/matters_fixture.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

constexpr const char* changed_since = "事项或相关建议已有后续修改，无法安全撤销";
// One message covers each way a delete request can fail to match the current record, so the tests
// cannot tell the reasons apart by text.
constexpr const char* stale_version = "请确认删除当前版本；事项已变化时需刷新后确认";

struct Proposal {
    std::string status;
    // Optional because the column can be null.
    std::optional<std::int64_t> decided_at;
};

// The id must belong to an existing row, since the result of step is not examined.
Proposal proposal_state(MattersFixture& f, std::int64_t id) {
    return f.db([&](Connection& c) {
        Statement s = c.query("SELECT status, decided_at FROM ai_proposals WHERE id = ?1", id);
        s.step();
        return Proposal{s.get_text(0), s.get_opt_int(1)};
    });
}

// Returns JSON null when no such event exists. The query has no ordering, so it suits event types
// that occur once in the test's database.
Json one_event(MattersFixture& f, const std::string& type) {
    return f.db([&](Connection& c) {
        Statement s = c.query(
            "SELECT id, entity_type, entity_id, work_id, display_text, metadata_json FROM activity_events WHERE "
            "event_type = ?1",
            type);
        if (!s.step()) return Json(nullptr);
        // work_id is tested for null first so that an event without a work stays null in the JSON.
        // The metadata is parsed, which makes later comparisons independent of how its text is
        // formatted.
        return Json{{"id", s.get_int(0)},          {"entity_type", s.get_text(1)},
                    {"entity_id", s.get_int(2)},   {"work_id", s.is_null(3) ? Json(nullptr) : Json(s.get_int(3))},
                    {"display_text", s.get_text(4)}, {"metadata", Json::parse(s.get_text(5))}};
    });
}

TEST(MattersCompletion, CompleteThenUndoRestoresRecordAndProposal) {
    MattersFixture f;
    const std::int64_t work = f.add_work("课题");
    const Json task = f.ok("create_task", {{"title", "写摘要"}, {"workId", work}});
    const std::int64_t id = task["id"].get<std::int64_t>();
    // The proposal is linked to the task before completion; the undo is later expected to return
    // it to "confirmed" with decided_at 10.
    const std::int64_t proposal = f.add_outcome_proposal("task", id);
    // This round belongs to the task's work. Starting at epoch 3 with an active run makes both
    // effects visible: the epoch goes to 4 on completion and 5 on undo, and the run is cleared.
    f.db([&](Connection& c) {
        c.execute("INSERT INTO secretary_rounds (scope, epoch, active_run) VALUES (?1, 3, 77)",
                  "work:" + std::to_string(work));
    });

    const Json receipt = f.ok("complete_task", {{"id", id}});
    EXPECT_EQ(keys_of(receipt),
              (std::vector<std::string>{"id", "entity_kind", "entity_id", "title", "created_at", "undone_at"}));
    EXPECT_EQ(receipt["entity_kind"], "task");
    EXPECT_EQ(receipt["entity_id"], id);
    EXPECT_EQ(receipt["title"], "写摘要");
    EXPECT_TRUE(receipt["undone_at"].is_null());
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(receipt["id"].get<std::string>().size(), 36u);

    const Json done = f.ok("list_tasks")[0];
    EXPECT_EQ(done["status"], "done");
    // The task and its receipt carry the same completion time.
    EXPECT_EQ(done["completed_at"], receipt["created_at"]);
    // The version must rise by at least 1 even if the clock has not moved since creation. It may
    // rise by more, hence no equality check.
    EXPECT_GE(done["updated_at"].get<std::int64_t>(), task["updated_at"].get<std::int64_t>() + 1);
    EXPECT_EQ(proposal_state(f, proposal).status, "resolved");
    EXPECT_EQ(f.count("SELECT epoch FROM secretary_rounds"), 4);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM secretary_rounds WHERE active_run IS NULL"), 1);
    const Json completed = one_event(f, "task.completed");
    EXPECT_EQ(completed["entity_type"], "task");
    EXPECT_EQ(completed["entity_id"], id);
    EXPECT_EQ(completed["work_id"], work);
    EXPECT_EQ(completed["display_text"], "完成 写摘要");
    // The extra parentheses keep the preprocessor from splitting the braced JSON at its commas.
    EXPECT_EQ(completed["metadata"], (Json{{"manual_completion_receipt_id", receipt["id"]}}));

    EXPECT_EQ(f.ok("undo_manual_completion", {{"receiptId", receipt["id"]}}), nullptr);
    const Json restored = f.ok("list_tasks")[0];
    EXPECT_EQ(restored["status"], "next");
    EXPECT_TRUE(restored["completed_at"].is_null());
    // Undo moves the version forward again instead of restoring the old number, so a copy of the
    // task taken before the undo is recognisably out of date.
    EXPECT_GE(restored["updated_at"].get<std::int64_t>(), done["updated_at"].get<std::int64_t>() + 1);
    const Proposal back = proposal_state(f, proposal);
    EXPECT_EQ(back.status, "confirmed");
    EXPECT_EQ(back.decided_at, 10);
    EXPECT_EQ(f.count("SELECT epoch FROM secretary_rounds"), 5);
    // The undo event refers to the completion event, not to the task: its entity type is
    // "activity" and its entity id is that event's id.
    const Json undone = one_event(f, "task.completion_undone");
    EXPECT_EQ(undone["entity_type"], "activity");
    EXPECT_EQ(undone["entity_id"], completed["id"]);
    EXPECT_EQ(undone["work_id"], work);
    EXPECT_EQ(undone["display_text"], "撤销完成 写摘要，已恢复待处理状态");
    EXPECT_EQ(undone["metadata"],
              (Json{{"manual_completion_receipt_id", receipt["id"]}, {"restored_status", "next"}}));

    // A receipt works once. A used one gives the same answer as an unknown one, although it is
    // still listed with undone_at set.
    EXPECT_EQ(f.error("undo_manual_completion", {{"receiptId", receipt["id"]}}), "not found: 可撤销记录");
    const Json listed = f.ok("list_manual_completions");
    // ASSERT stops the test here if the list is empty, before the first element is read.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(keys_of(listed[0]), keys_of(receipt));
    EXPECT_FALSE(listed[0]["undone_at"].is_null());

    // Completing again writes a new receipt; the undone one stays listed.
    f.ok("complete_task", {{"id", id}});
    EXPECT_EQ(f.ok("list_manual_completions").size(), 2u);
}

TEST(MattersCompletion, WaitingItemsResolveAndComeBackOpen) {
    MattersFixture f;
    const Json item = f.ok("create_waiting", {{"title", "等批件"}});
    // The item has no work, so its round is scoped to the item itself, using the table name
    // "waiting_items" rather than the receipt's kind "waiting". The epoch runs from 0 to 1 on
    // resolving and to 2 on undo.
    f.db([&](Connection& c) { c.execute("INSERT INTO secretary_rounds (scope, epoch) VALUES (?1, 0)",
                                        "waiting_items:" + item["id"].dump()); });
    const Json receipt = f.ok("resolve_waiting", {{"id", item["id"]}});
    EXPECT_EQ(receipt["entity_kind"], "waiting");
    EXPECT_EQ(f.ok("list_waiting")[0]["status"], "resolved");
    // The refusal comes before the undo, so the first receipt must still be usable after it.
    EXPECT_EQ(f.error("resolve_waiting", {{"id", item["id"]}}), "事项已经完成，请刷新");
    f.ok("undo_manual_completion", {{"receiptId", receipt["id"]}});
    const Json open = f.ok("list_waiting")[0];
    EXPECT_EQ(open["status"], "open");
    EXPECT_TRUE(open["resolved_at"].is_null());
    EXPECT_EQ(one_event(f, "waiting.completion_undone")["metadata"]["restored_status"], "open");
    EXPECT_EQ(f.count("SELECT epoch FROM secretary_rounds"), 2);
}

TEST(MattersCompletion, RefusalsWriteNothing) {
    MattersFixture f;
    const Json task = f.ok("create_task", {{"title", "t"}});
    // Setting the status directly leaves no receipt or event behind, so the zero counts at the end
    // measure the refused calls alone.
    f.db([&](Connection& c) { c.execute("UPDATE tasks SET status = 'done' WHERE id = ?1", task["id"].get<std::int64_t>()); });
    EXPECT_EQ(f.error("complete_task", {{"id", task["id"]}}), "事项已经完成，请刷新");
    EXPECT_EQ(f.error("complete_task", {{"id", 999}}), "not found: 事项");
    EXPECT_EQ(f.error("undo_manual_completion", {{"receiptId", "nope"}}), "not found: 可撤销记录");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM manual_completion_receipts"), 0);
    // The pattern matches completion events of either kind but not the "completion_undone" ones.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type LIKE '%completed'"), 0);
}

// Any later change of the record or of a linked proposal blocks the undo.
TEST(MattersCompletion, UndoIsRefusedOnceAnythingChanged) {
    struct Case {
        const char* what;
        const char* sql;  // ?1 the task, ?2 the proposal
        std::string error;
    };
    // Two values are bound to each statement, so each must mention both; conditions such as ?2 > 0
    // hold for real ids and serve only that purpose. Raising updated_at alone is enough to block
    // the undo, even with the other fields untouched. In the "linked since" case, <> ?2 selects
    // the second proposal and points it at the task.
    const Case cases[] = {
        {"notes edited", "UPDATE tasks SET notes = 'later' WHERE id = ?1 AND ?2 > 0", changed_since},
        {"only updated_at rose", "UPDATE tasks SET updated_at = updated_at + 1 WHERE id = ?1 AND ?2 > 0", changed_since},
        {"proposal re-decided", "UPDATE ai_proposals SET decided_at = 99 WHERE id = ?2 AND ?1 > 0", changed_since},
        {"proposal deleted", "DELETE FROM ai_proposals WHERE id = ?2 AND ?1 > 0", changed_since},
        {"proposal linked since",
         "UPDATE ai_proposal_outcomes SET kind = 'task', target_id = ?1 WHERE proposal_id <> ?2",
         changed_since},
        {"record deleted", "DELETE FROM tasks WHERE id = ?1 AND ?2 > 0", "not found: 事项"},
        {"snapshot unreadable", "UPDATE manual_completion_receipts SET before_json = '{' WHERE ?1 > 0 AND ?2 > 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MattersFixture f;
        const std::int64_t id = f.ok("create_task", {{"title", "t"}})["id"].get<std::int64_t>();
        const std::int64_t proposal = f.add_outcome_proposal("task", id);
        // At completion this pending proposal belongs to another record, so it is not part of what
        // the receipt covers until a case links it to the task.
        f.add_outcome_proposal("waiting", 12345, "pending");
        const Json receipt = f.ok("complete_task", {{"id", id}});
        // The change has to fall between completion and undo, the period the receipt guards.
        f.db([&](Connection& conn) { conn.execute(c.sql, id, proposal); });
        const std::string error = f.error("undo_manual_completion", {{"receiptId", receipt["id"]}});
        if (c.error.empty()) {
            EXPECT_EQ(error.rfind("", 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // The refused undo must not use up the receipt, reopen the task or log an event. The
        // middle count also holds for the deleted task, which has no row left.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM manual_completion_receipts WHERE undone_at IS NULL"), 1);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE status <> 'done'"), 0);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type = 'task.completion_undone'"), 0);
    }
}

TEST(MattersCompletion, OnlyTheNewestHundredReceiptsRemain) {
    MattersFixture f;
    for (int i = 0; i < 101; ++i) f.ok("create_task", {{"title", fmt::format("t{}", i)}});
    // Relies on a new database numbering the tasks from 1, so the loop index doubles as the task
    // id.
    for (int i = 1; i <= 100; ++i) f.ok("complete_task", {{"id", i}});
    // Equal times: insertion order decides which goes first.
    f.db([](Connection& c) { c.execute("UPDATE manual_completion_receipts SET created_at = 1000"); });
    // This completion is stamped with the current time, so it is the newest. It would bring the
    // total to 101, and the receipt of task 1, inserted first among the equal ones, is dropped.
    f.ok("complete_task", {{"id", 101}});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM manual_completion_receipts"), 100);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM manual_completion_receipts WHERE entity_id = 1"), 0);
    const Json listed = f.ok("list_manual_completions");
    ASSERT_EQ(listed.size(), 100u);
    // The list runs newest first, and equal times put the later insertion ahead: task 101, then
    // 100, down to task 2 at index 99.
    EXPECT_EQ(listed[0]["entity_id"], 101);
    EXPECT_EQ(listed[1]["entity_id"], 100);
    EXPECT_EQ(listed[99]["entity_id"], 2);
}

TEST(MattersDeletion, OnlyTheConfirmedCurrentVersionIsDeleted) {
    MattersFixture f;
    const Json created = f.ok("create_task", {{"title", "删我"}, {"notes", "n"}});
    const std::int64_t id = created["id"].get<std::int64_t>();
    const std::int64_t proposal = f.add_outcome_proposal("task", id);
    // The listed row is what a caller would send back as expectedRecord, with its updated_at
    // serving as the version.
    const Json shown = f.ok("list_tasks")[0];
    const std::int64_t version = shown["updated_at"].get<std::int64_t>();
    // Three copies that each differ from the listed row in one member: another value, an added
    // key, and null in place of the text "n".
    Json notes_changed = shown;
    notes_changed["notes"] = "other";
    Json extra_member = shown;
    extra_member["x"] = 1;
    Json empty_notes = shown;
    empty_notes["notes"] = nullptr;
    struct Case {
        const char* what;
        Json args;
    };
    // Each case departs from an acceptable request in a single point, so that point alone must
    // cause the refusal. They can share one task because a refused delete changes nothing.
    const Case refused[] = {
        {"not confirmed", {{"id", id}, {"expectedUpdatedAt", version}, {"expectedRecord", shown}}},
        {"confirmed false", {{"id", id}, {"confirmed", false}, {"expectedUpdatedAt", version}, {"expectedRecord", shown}}},
        {"no version", {{"id", id}, {"confirmed", true}, {"expectedRecord", shown}}},
        {"no record", {{"id", id}, {"confirmed", true}, {"expectedUpdatedAt", version}}},
        {"stale version", {{"id", id}, {"confirmed", true}, {"expectedUpdatedAt", version - 1}, {"expectedRecord", shown}}},
        {"field differs", {{"id", id}, {"confirmed", true}, {"expectedUpdatedAt", version}, {"expectedRecord", notes_changed}}},
        {"extra member", {{"id", id}, {"confirmed", true}, {"expectedUpdatedAt", version}, {"expectedRecord", extra_member}}},
        {"null for text", {{"id", id}, {"confirmed", true}, {"expectedUpdatedAt", version}, {"expectedRecord", empty_notes}}},
    };
    for (const Case& c : refused) EXPECT_EQ(f.error("delete_task", c.args), stale_version) << c.what;

    // A preview taken before an edit is stale afterwards.
    f.ok("update_task", {{"id", id}, {"title", "删我"}, {"notes", "n"}});
    const Json stale{{"id", id}, {"confirmed", true}, {"expectedUpdatedAt", version}, {"expectedRecord", shown}};
    EXPECT_EQ(f.error("delete_task", stale), stale_version);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 1);

    const Json current = f.ok("list_tasks")[0];
    // Listing again after the edit supplies a matching version and record, and the otherwise
    // identical request now succeeds.
    EXPECT_EQ(f.ok("delete_task", {{"id", id}, {"confirmed", true}, {"expectedUpdatedAt", current["updated_at"]},
                                  {"expectedRecord", current}}),
              nullptr);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 0);
    // The proposal's row remains and is only marked as deleted.
    EXPECT_EQ(proposal_state(f, proposal).status, "deleted");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM knowledge_deleted_sources WHERE source_id = 'task:" + std::to_string(id) + "'"),
              1);
    // The request also lacks the version and the record, but the missing task is reported first.
    EXPECT_EQ(f.error("delete_task", {{"id", id}, {"confirmed", true}}), "not found: 事项");
}

TEST(MattersDeletion, ReceiptOutlivesItsRecord) {
    MattersFixture f;
    const Json item = f.ok("create_waiting", {{"title", "w"}});
    const Json receipt = f.ok("resolve_waiting", {{"id", item["id"]}});
    // Read after resolving, because completion changes the record and its version, and the delete
    // must quote the current ones.
    const Json current = f.ok("list_waiting")[0];
    f.ok("delete_waiting",
         {{"id", item["id"]}, {"confirmed", true}, {"expectedUpdatedAt", current["updated_at"]}, {"expectedRecord", current}});
    EXPECT_EQ(f.ok("list_manual_completions").size(), 1u);
    // The receipt itself is found, so the message names the missing record, unlike the one for an
    // unknown receipt.
    EXPECT_EQ(f.error("undo_manual_completion", {{"receiptId", receipt["id"]}}), "not found: 事项");
}

}  // namespace
}  // namespace qalo
