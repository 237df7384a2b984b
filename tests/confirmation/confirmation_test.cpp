/*
 * Runs proposals through their life: confirmation alone or in a group, the receipt that records
 * each changed row before and after, and the undo that restores those rows. One table-driven test
 * repeats the cycle for the different kinds of proposal, and separate tests cover refusals, edited
 * payloads, correction notes and side effects on inbox items, activity events and classification
 * memory. Confirmations are guarded by the proposal's own token and, for updates, optionally by a
 * token of the current record. Tests of refusals also check that nothing was written.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "confirmation/confirmation_fixture.hpp"

namespace qalo {
namespace {

using testing::ConfirmationFixture;

// One row of the kind table. The written value must not occur in the checked column beforehand,
// because the test expects one match after confirming and none after the undo.
struct KindCase {
    const char* name;
    const char* table;
    // Makes the proposal; the fixture holds a work and an expert to refer to.
    std::function<std::int64_t(ConfirmationFixture&, std::int64_t work, std::int64_t expert)> make;
    const char* check;  // a column of the record whose value the confirmation wrote
    const char* written;
    const char* later_edit;  // {} is the record id
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case
// instead of the raw bytes of the struct, so it must stay in the namespace of KindCase.
void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

// The due date is set so that an update payload with a null due_at has a value to clear.
std::int64_t existing_task(ConfirmationFixture& f, std::int64_t work) {
    return f.insert("INSERT INTO tasks (work_id, title, status, priority, due_at, created_at, updated_at) VALUES (?1, "
                    "'旧任务', 'next', 'normal', 900, 1, 1)",
                    {work});
}

// In each row later_edit touches another column than check. The undo must therefore notice a
// change anywhere in the record, not just in the value that the confirmation wrote.
const KindCase kind_cases[] = {
    {"task", "tasks", [](auto& f, auto w, auto) { return f.proposal("task", {{"notes", "带上数据"}}, w); }, "notes",
     "带上数据", "UPDATE tasks SET title='改过' WHERE id={}"},
    {"waiting", "waiting_items", [](auto& f, auto, auto) { return f.proposal("waiting", {{"waiting_for", "王老师"}}); },
     "waiting_for", "王老师", "UPDATE waiting_items SET notes='x' WHERE id={}"},
    {"calendar", "calendar_events",
     [](auto& f, auto w, auto) { return f.proposal("calendar", {{"start_at", 5000}, {"end_at", 5000}}, w); },
     "title", "建议", "UPDATE calendar_events SET location='会议室' WHERE id={}"},
    {"inbox", "inbox_items", [](auto& f, auto, auto) { return f.proposal("inbox", {{"content", "记一笔"}}); },
     "content", "记一笔", "UPDATE inbox_items SET processed_at=7 WHERE id={}"},
    {"resume_point", "resume_points",
     [](auto& f, auto w, auto) { return f.proposal("resume_point", {{"current_state", "写到第三章"}}, w); },
     "current_state", "写到第三章", "UPDATE resume_points SET remember='r' WHERE id={}"},
    {"work", "works", [](auto& f, auto, auto) { return f.proposal("work", {{"summary", "新课题"}}); }, "summary",
     "新课题", "UPDATE works SET status='paused' WHERE id={}"},
    {"kol_insight", "kol_insights",
     [](auto& f, auto w, auto e) {
         const std::int64_t id = f.proposal(
             "kol_insight",
             {{"expert_id", e}, {"expert_revision", 1}, {"observation", "剂量偏高"}, {"categories", Json::array({"安全性"})}}, w);
         // The citation has to be in place before the confirmation, since an insight without a
         // cited original statement is refused.
         f.cite_note(id, e, "剂量偏高");
         return id;
     },
     "observation", "剂量偏高", "UPDATE kol_insights SET status='reviewed' WHERE id={}"},
    {"task update", "tasks",
     [](auto& f, auto w, auto) {
         // This row changes an existing task, so its undo must bring the old title back and keep
         // the row, while the undo of the create rows removes theirs.
         return f.proposal("task", {{"due_at", nullptr}}, w, "update", existing_task(f, w), "新标题");
     },
     "title", "新标题", "UPDATE tasks SET priority='high' WHERE id={}"},
};

class KindTable : public ::testing::TestWithParam<KindCase> {
protected:
    ConfirmationFixture f;
};

// Goes round the cycle twice on the same proposal. The first undo must restore it so completely
// that it can be confirmed again, and the second undo must be refused because the record was
// edited in between.
TEST_P(KindTable, ConfirmsLeavesReceiptUndoesAndRefusesAfterLaterEdit) {
    const KindCase& c = GetParam();
    const std::int64_t work = f.add_work("课题");
    const std::int64_t expert = f.add_expert();
    const std::int64_t id = c.make(f, work, expert);
    // Kept from before the confirmation, to check that the undo restores updated_at as well as the
    // status.
    const std::int64_t token = f.token_of(id);
    const std::string record_sql = fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", c.table, c.check, c.written);
    // Counted after make, so the task that the update case seeds is already included and the
    // number must be the same again after the undo.
    const std::int64_t rows_before = f.count(fmt::format("SELECT COUNT(*) FROM {}", c.table));

    const Json result = f.confirm(id);
    EXPECT_EQ(result["proposal_id"], id);
    const std::int64_t target = result["target_id"].get<std::int64_t>();
    const std::string receipt = result["receipt_id"].get<std::string>();
    EXPECT_EQ(f.count(record_sql), 1);
    EXPECT_EQ(f.status_of(id), "confirmed");

    // The receipt holds the record and the proposal with their states on both sides.
    bool record_seen = false, proposal_seen = false, outcome_seen = false;
    // A confirmation may touch further tables, such as links or sources, so the loop looks for the
    // required entries and does not fix the number or order of changes.
    for (const Json& change : f.changes_of(receipt)) {
        if (change["table"] == c.table && change["key"]["id"] == target) {
            record_seen = true;
            EXPECT_EQ(change["after"][c.check], c.written);
        }
        if (change["table"] == "ai_proposals") {
            proposal_seen = true;
            EXPECT_EQ(change["before"]["status"], "pending");
            EXPECT_EQ(change["after"]["status"], "confirmed");
        }
        // A null before state means that the row did not exist, so the outcome must have been
        // inserted by this confirmation.
        outcome_seen = outcome_seen || (change["table"] == "ai_proposal_outcomes" && change["before"].is_null());
    }
    EXPECT_TRUE(record_seen && proposal_seen && outcome_seen);

    EXPECT_EQ(f.ok("undo_ai_confirmation", {{"receiptId", receipt}}), nullptr);
    EXPECT_EQ(f.count(record_sql), 0);
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM {}", c.table)), rows_before);
    EXPECT_EQ(f.status_of(id), "pending");
    EXPECT_EQ(f.token_of(id), token);
    // The outcome row was created by the confirmation, so undoing it means deleting the row.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM ai_proposal_outcomes"), 0);

    // Confirmed again, then edited by the user: the undo names the record and changes nothing.
    const Json again = f.confirm(id);
    // The statement comes from the table at run time, so fmt::runtime is needed to skip the
    // compile-time check of the format string.
    f.sql(fmt::format(fmt::runtime(c.later_edit), again["target_id"].get<std::int64_t>()));
    const std::string refusal = f.error("undo_ai_confirmation", {{"receiptId", again["receipt_id"]}});
    // rfind with position 0 tests for a prefix; the rest of the message lists the records in
    // question and depends on the case.
    EXPECT_EQ(refusal.rfind("这些事项已被后续修改，无法安全撤销。未覆盖任何新记录。", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(fmt::format("#{}", again["target_id"].get<std::int64_t>())), std::string::npos) << refusal;
    EXPECT_EQ(f.status_of(id), "confirmed");
    // Two receipts exist by now. The first was undone, and the refused undo must leave the second
    // open.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM proposal_receipts WHERE undone_at IS NULL"), 1);
}

// GoogleTest allows only letters, digits and underscores in these names, so "task update" becomes
// "task_update".
INSTANTIATE_TEST_SUITE_P(Kinds, KindTable, ::testing::ValuesIn(kind_cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (ch == ' ') ch = '_';
    }
    return name;
});

class Confirmation : public ::testing::Test {
protected:
    ConfirmationFixture f;
};

// Twenty proposals is the largest allowed group. Making the last one stale puts the failure behind
// nineteen valid items, so any partial work would show up in the counts that follow.
TEST_F(Confirmation, GroupIsAllOrNothingAndLeavesNoCaptureBehind) {
    Json items = Json::array();
    for (int i = 0; i < 20; ++i) {
        const std::int64_t id = f.proposal("task", Json::object(), std::nullopt, "create", std::nullopt,
                                           fmt::format("任务{}", i));
        // The last one is stale: the user saw an older token.
        items.push_back({{"id", id}, {"expectedUpdatedAt", f.token_of(id) - (i == 19 ? 1 : 0)}});
    }
    EXPECT_EQ(f.error("confirm_ai_proposal_group", {{"items", items}}),
              "proposal is stale or no longer pending");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM ai_proposals WHERE status <> 'pending'"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM proposal_receipts"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM ai_proposal_outcomes"), 0);
    // Captures use temporary objects of the connection. Any left behind after a failure could go
    // on recording writes that have nothing to do with a confirmation.
    EXPECT_EQ(f.capture_objects(), 0);

    // Adding 1 takes back the subtraction made above, so the same selection is now valid and shows
    // that the failed attempt changed no token.
    items[19]["expectedUpdatedAt"] = items[19]["expectedUpdatedAt"].get<std::int64_t>() + 1;
    const Json group = f.ok("confirm_ai_proposal_group", {{"items", items}});
    ASSERT_EQ(group["results"].size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(group["results"][i]["proposal_id"], items[i]["id"]);
        // The whole group shares one receipt, which is why a single undo below can reverse all
        // twenty.
        EXPECT_EQ(group["results"][i]["receipt_id"], group["receipt_id"]);
    }
    EXPECT_EQ(f.capture_objects(), 0);
    Json ids = Json::array();
    for (const Json& item : items) ids.push_back(item["id"]);
    // The receipt lists the proposals in the order in which they were selected.
    EXPECT_EQ(f.ok("list_confirmation_receipts")[0]["proposal_ids"], ids);
    // A write outside a confirmation is captured nowhere.
    f.add_task(std::nullopt, "手写");
    EXPECT_EQ(f.capture_objects(), 0);

    f.ok("undo_ai_confirmation", {{"receiptId", group["receipt_id"]}});
    // The one task left is the handwritten one: the undo removes what its receipt recorded, not
    // everything written since.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM ai_proposals WHERE status = 'pending'"), 20);
}

// Covers both sides of the limit with 0 and 21 items, then a duplicate and an unknown id. None of
// the ids in the long list exist, yet the error is about the size, so the size is checked before
// the proposals are looked up.
TEST_F(Confirmation, RefusesBadSelectionsBeforeTheTransaction) {
    const std::int64_t a = f.proposal("task", Json::object());
    const Json item = {{"id", a}, {"expectedUpdatedAt", f.token_of(a)}};
    Json many = Json::array();
    for (int i = 0; i < 21; ++i) many.push_back({{"id", i + 100}, {"expectedUpdatedAt", 1}});
    struct Bad {
        Json items;
        const char* error;
    };
    const Bad cases[] = {
        {Json::array(), "请选择 1 到 20 条已审阅建议"},
        {many, "请选择 1 到 20 条已审阅建议"},
        {Json::array({item, item}), "选择中有重复建议"},
        {Json::array({{{"id", 999}, {"expectedUpdatedAt", 1}}}), "not found: proposal"},
    };
    for (const Bad& bad : cases) EXPECT_EQ(f.error("confirm_ai_proposal_group", {{"items", bad.items}}), bad.error);
    // A token sent as text fails while the arguments are parsed. Only the part naming the argument
    // is compared, as the rest of the message is not fixed here.
    const std::string malformed =
        f.error("confirm_ai_proposal_group", {{"items", Json::array({{{"id", a}, {"expectedUpdatedAt", "1"}}})}});
    EXPECT_NE(malformed.find("invalid args `items`"), std::string::npos) << malformed;
    EXPECT_EQ(f.status_of(a), "pending");
    EXPECT_EQ(f.capture_objects(), 0);
}

// A note of 2001 characters is one over the limit and is refused, leaving the proposal pending so
// that it can be confirmed further down.
TEST_F(Confirmation, CorrectionNoteIsTrimmedAndPartOfTheReceipt) {
    const std::int64_t a = f.proposal("task", Json::object());
    const std::int64_t b = f.proposal("task", Json::object());
    EXPECT_EQ(f.error("confirm_ai_proposal", {{"id", a},
                                              {"expectedUpdatedAt", f.token_of(a)},
                                              {"correctionNote", std::string(2001, 'x')}}),
              "补充意见请控制在 2000 字以内");
    // A note of spaces is empty after trimming: the confirmation succeeds but stores no decision.
    f.confirm(b, {{"correctionNote", "   "}});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM review_decisions"), 0);
    const Json result = f.confirm(a, {{"correctionNote", "  时间写错了 "}});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM review_decisions WHERE reason_code='corrected' AND note='时间写错了'"), 1);
    const Json changes = f.changes_of(result["receipt_id"]);
    // The decision must be the last recorded change, and it must hold the trimmed text. Being in
    // the receipt makes it part of what an undo reverses.
    EXPECT_EQ(changes.back()["table"], "review_decisions");
    EXPECT_EQ(changes.back()["after"]["note"], "时间写错了");
}

// The record token is fetched before the user edits the task. The proposal's own token is still
// current, so only the changed record can cause the refusal.
TEST_F(Confirmation, RecordTokenGuardsUpdateProposals) {
    const std::int64_t work = f.add_work("课题");
    const std::int64_t task = existing_task(f, work);
    const std::int64_t id = f.proposal("task", Json::object(), work, "update", task, "新标题");
    const std::string token = f.ok("get_proposal_current_record", {{"id", id}})["token"].get<std::string>();
    f.sql(fmt::format("UPDATE tasks SET notes='用户改过' WHERE id={}", task));
    EXPECT_EQ(f.error("confirm_ai_proposal",
                      {{"id", id}, {"expectedUpdatedAt", f.token_of(id)}, {"currentRecordToken", token}}),
              "原记录已被修改，请刷新变更对照后重新确认。未覆盖现有内容。");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE title='新标题'"), 0);
    const std::string fresh = f.ok("get_proposal_current_record", {{"id", id}})["token"].get<std::string>();
    f.confirm(id, {{"currentRecordToken", fresh}});
    // With a fresh token the update goes through and changes the title, while the user's note,
    // which the payload does not mention, survives.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE title='新标题' AND notes='用户改过'"), 1);
}

// An inferred due date needs an explicit confirmation by the user. The two refusals leave the
// proposal pending, so the third attempt can succeed with the same id.
TEST_F(Confirmation, EditedPayloadRulesAndInferredTimes) {
    const std::int64_t id = f.proposal("task", {{"time_basis", "inferred"}, {"time_reason", "下周一"}, {"due_at", 9000}});
    EXPECT_EQ(f.error("confirm_ai_proposal", {{"id", id}, {"expectedUpdatedAt", f.token_of(id)}}),
              "此建议含推算时间，请在调整中单独确认时间，或移除时间后再采纳");
    // The edited payload replaces the stored one and must be a JSON object, so an array is
    // refused.
    EXPECT_EQ(f.error("confirm_ai_proposal",
                      {{"id", id}, {"expectedUpdatedAt", f.token_of(id)}, {"editedPayload", Json::array()}}),
              "结构化字段必须是 JSON 对象");
    f.confirm(id, {{"editedPayload",
                    {{"time_basis", "inferred"}, {"time_reason", "下周一"}, {"due_at", 9000},
                     {"time_confirmation", "user_confirmed"}}}});
    const Json stored = Json::parse(*f.db([&](Connection& c) {
        return c.query_text("SELECT payload_json FROM ai_proposals WHERE id=?1", id);
    }));
    // Once confirmed, the time counts as explicit, and the confirmation marker is consumed and not
    // stored.
    EXPECT_EQ(stored["time_basis"], "explicit");
    EXPECT_FALSE(stored.contains("time_confirmation"));
    // Only one task exists, so this reads its due date directly; the value 9000 shows that the
    // confirmed time reached the record.
    EXPECT_EQ(f.count("SELECT due_at FROM tasks"), 9000);
    // The token is current here, so the refusal comes from the status: a proposal cannot be
    // confirmed twice.
    EXPECT_EQ(f.error("confirm_ai_proposal", {{"id", id}, {"expectedUpdatedAt", f.token_of(id)}}),
              "proposal is stale or no longer pending");
}

// The payload creates a task that is already done, so the proposal ends as resolved and not as
// confirmed. The cited inbox item is marked as converted to the new task.
TEST_F(Confirmation, TaskCreatedDoneResolvesItsProposalAndCitedInboxIsProcessed) {
    const std::int64_t inbox = f.add_inbox("记得交报告");
    // Filled in by hand because the proposal helper takes no source references.
    testing::SecretaryFixture::ProposalRow row;
    row.payload = R"({"status":"done"})";
    // Doubled braces give literal ones in fmt, so only the last pair takes the inbox id.
    row.source_refs = fmt::format(R"([{{"source_type":"inbox","entity_id":{}}}])", inbox);
    const std::int64_t id = f.add_proposal(row);
    const Json result = f.confirm(id);
    EXPECT_EQ(f.status_of(id), "resolved");
    // This query returns a column and not a count: the id that the inbox item was converted to,
    // which must be the new task's.
    EXPECT_EQ(f.count(fmt::format("SELECT converted_to_id FROM inbox_items WHERE id={} AND converted_to_type='task'",
                                  inbox)),
              result["target_id"].get<std::int64_t>());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type='ai.proposal.confirmed' AND "
                      "display_text='confirmed task'"),
              1);
}

}  // namespace
}  // namespace qalo

namespace qalo {
namespace {

// Feedback comes from comparing what was first suggested with what was confirmed: equal values
// give "accepted", while a different kind or work gives "corrected". Rejections teach only when
// the reason concerns the classification.
TEST(ClassificationFeedback, ConfirmationAndRejectionTeachTheMemory) {
    ConfirmationFixture f;
    const std::int64_t work = f.add_work("课题");
    struct Case {
        const char* title;
        const char* suggested;  // SQL assignment of what the secretary first proposed
        const char* feedback;
    };
    const Case cases[] = {
        {"照原样采纳", "suggested_kind=kind", "accepted"},
        {"改了类型", "suggested_kind='waiting'", "corrected"},
        {"改了项目", "suggested_work_id=NULL", "corrected"},
    };
    for (const Case& c : cases) {
        const std::int64_t id = f.proposal("task", Json::object(), work, "create", std::nullopt, c.title);
        // The suggestion is rewritten before the confirmation, because the feedback is derived at
        // that moment. The first case copies the proposal's own kind, so nothing differs there.
        f.sql(fmt::format("UPDATE ai_proposals SET {} WHERE id={}", c.suggested, id));
        f.confirm(id);
        EXPECT_EQ(f.db([&](Connection& conn) {
            return conn.query_text("SELECT last_feedback FROM classification_memories WHERE last_proposal_id=?1", id);
        }),
                  c.feedback)
            << c.title;
    }
    // The number is taken after the confirmations, so that the duplicate rejection can be shown to
    // add no memory.
    const std::int64_t memories = f.count("SELECT COUNT(*) FROM classification_memories");
    const std::int64_t duplicate = f.proposal("task", Json::object(), std::nullopt, "create", std::nullopt, "重复的");
    f.ok("reject_ai_proposal", {{"id", duplicate}, {"expectedUpdatedAt", f.token_of(duplicate)}, {"reason", "duplicate"}});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM classification_memories"), memories);
    const std::int64_t wrong = f.proposal("task", Json::object(), std::nullopt, "create", std::nullopt, "分错了");
    f.ok("reject_ai_proposal", {{"id", wrong}, {"expectedUpdatedAt", f.token_of(wrong)}, {"reason", "wrong_category"}});
    // A rejection for the wrong category must store a memory with one negative count, found
    // through the rejected proposal's id.
    EXPECT_EQ(f.count(fmt::format("SELECT negative_count FROM classification_memories WHERE last_proposal_id={}", wrong)),
              1);
}

}  // namespace
}  // namespace qalo
