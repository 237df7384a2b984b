/*
 * Confirms proposals, takes the receipt id from each result and checks that undo either puts back
 * the recorded rows or refuses and leaves everything as it was. A receipt stores its changes as
 * JSON with a before and an after image per row; undo compares the after image with the live row,
 * then restores the before image. Some tests rewrite that JSON or insert receipts by hand to reach
 * states a normal confirmation would not produce. The rest change the database between confirming
 * and undoing, so that the restore meets newer data.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "confirmation/confirmation_fixture.hpp"

namespace qalo {
namespace {

using testing::ConfirmationFixture;
using testing::keys_of;

// Compared as a prefix of the reported error, so the message may carry further detail after it.
constexpr const char* changed_since = "这些事项已被后续修改，无法安全撤销。未覆盖任何新记录。";

class Undo : public ::testing::Test {
protected:
    std::string receipt_of(const Json& result) { return result["receipt_id"].get<std::string>(); }
    std::string undo_error(const std::string& receipt) {
        return f.error("undo_ai_confirmation", {{"receiptId", receipt}});
    }
    // Replaces the stored change list without touching the rows it describes, which lets a test
    // set the receipt and the live data at odds.
    void set_changes(const std::string& receipt, const std::string& text) {
        f.db([&](Connection& c) {
            c.execute("UPDATE proposal_receipts SET changes_json=?1 WHERE id=?2", text, receipt);
        });
    }
    // Dereferences the query result directly, so the receipt has to exist.
    std::string changes_text(const std::string& receipt) {
        return f.db([&](Connection& c) {
            return *c.query_text("SELECT changes_json FROM proposal_receipts WHERE id=?1", receipt);
        });
    }

    ConfirmationFixture f;
};

TEST_F(Undo, WorkUpdateRestoresTitleAndRevision) {
    const std::int64_t work = f.add_work("旧课题");
    // The payload below names project_revision 1, so the test stops here if a new work starts at
    // another revision.
    ASSERT_EQ(f.count(fmt::format("SELECT revision FROM works WHERE id={}", work)), 1);
    const std::int64_t id = f.proposal("work", {{"project_revision", 1}, {"summary", "扩大样本"}}, std::nullopt,
                                       "update", work, "新课题");
    const Json result = f.confirm(id);
    EXPECT_EQ(f.count(fmt::format("SELECT revision FROM works WHERE id={} AND title='新课题'", work)), 2);
    // The before-image is the row as it was, not the row between the update and its revision bump.
    for (const Json& change : f.changes_of(receipt_of(result))) {
        // A receipt also covers rows of other tables, such as the proposal itself, and those have
        // no work title or revision to compare.
        if (change["table"] != "works") continue;
        EXPECT_EQ(change["before"]["title"], "旧课题");
        EXPECT_EQ(change["before"]["revision"], 1);
        EXPECT_EQ(change["after"]["revision"], 2);
    }
    f.ok("undo_ai_confirmation", {{"receiptId", receipt_of(result)}});
    // The title and the empty summary sit in the WHERE clause, so a result of 1 proves that all
    // three columns were restored together.
    EXPECT_EQ(f.count(fmt::format("SELECT revision FROM works WHERE id={} AND title='旧课题' AND summary IS NULL", work)),
              1);
    // A receipt works once; the second undo must fail and not apply the before image again.
    EXPECT_EQ(undo_error(receipt_of(result)), "记录不存在或已经撤销");
}

TEST_F(Undo, RealsRoundTripAndNumbersCompareByKind) {
    testing::SecretaryFixture::ProposalRow row;
    // In doubles this sum is 0.30000000000000004, not 0.3, so it survives the trip through JSON
    // only if all 17 significant digits are written.
    row.confidence = 0.1 + 0.2;
    const std::int64_t id = f.add_proposal(row);
    const std::string receipt = receipt_of(f.confirm(id));
    const std::string text = changes_text(receipt);
    EXPECT_NE(text.find("\"confidence\":0.30000000000000004"), std::string::npos) << text;

    // The same number written as an integer is another value; a repeated member makes the list unreadable.
    const std::string as_real = "\"confidence\":0.30000000000000004,";
    // The value appears in both images of the proposal row. Searching from the end finds the after
    // image, and the before image must stay intact because the final check expects it back.
    const std::size_t after = text.rfind(as_real);
    struct Tamper {
        std::string text;
        std::string error;
    };
    std::string integer_after = text;
    integer_after.replace(after, as_real.size(), "\"confidence\":1,");
    // The live row now holds the real 1.0. An after image of 1 must therefore be refused as
    // changed, while 1.0 must match, although the two are numerically equal.
    f.db([&](Connection& c) { c.execute("UPDATE ai_proposals SET confidence=1.0 WHERE id=?1", id); });
    std::string real_after = text;
    real_after.replace(after, as_real.size(), "\"confidence\":1.0,");
    std::string repeated = text;
    // Replaces the eight characters of the first "table": with a whole extra member plus the same
    // key, so one object names its table twice.
    repeated.replace(repeated.find("\"table\":"), 8, "\"table\":\"tasks\",\"table\":");
    const Tamper cases[] = {{integer_after, std::string(changed_since)},
                            {repeated, "撤销凭据无效"}};
    for (const Tamper& c : cases) {
        set_changes(receipt, c.text);
        EXPECT_EQ(undo_error(receipt).rfind(c.error, 0), 0u) << c.text;
    }
    // Runs after the refused cases on the same receipt, which also shows that a refusal neither
    // uses up the receipt nor alters the row.
    set_changes(receipt, real_after);
    f.ok("undo_ai_confirmation", {{"receiptId", receipt}});
    // The comparison is made in SQL against the exact sum, so a rounded restore from 1.0 would
    // give 0.
    EXPECT_EQ(f.count(fmt::format("SELECT confidence = 0.1 + 0.2 FROM ai_proposals WHERE id={}", id)), 1);
    EXPECT_EQ(f.status_of(id), "pending");
}

TEST_F(Undo, RestoreTargetsThePrimaryKeyNotAnotherUniqueRow) {
    const std::int64_t a = f.proposal("task", Json::object(), std::nullopt, "create", std::nullopt, "甲");
    const std::string receipt = receipt_of(f.confirm(a));
    // A new pending proposal now holds the key that confirming freed.
    const std::int64_t b = f.proposal("task", Json::object(), std::nullopt, "create", std::nullopt, "乙");
    // Gives b the dedupe key of a. Undo has to return a to pending with that key, which now
    // collides with b.
    f.sql(fmt::format("UPDATE ai_proposals SET dedupe_key=(SELECT dedupe_key FROM ai_proposals WHERE id={}) WHERE id={}",
                      a, b));
    const std::string refusal = undo_error(receipt);
    EXPECT_EQ(refusal, "已有相同的记录，未能保存");
    // A restore that replaced whichever row held the unique key would have deleted b here. It has
    // to target the row by id and report the conflict.
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM ai_proposals WHERE id={} AND title='乙' AND status='pending'", b)),
              1);
    EXPECT_EQ(f.status_of(a), "confirmed");
    // The created task is still present, so the failed undo took back none of its changes, not
    // even those that did not conflict.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE title='甲'"), 1);
}

TEST_F(Undo, RowOfOnlyKeyColumnsIsRestored) {
    const std::int64_t work = f.add_work("课题");
    const std::int64_t expert = f.add_expert();
    f.db([&](Connection& c) {
        // Describes a deleted link: the before image has the row and after is null, so undo must
        // insert it. Both columns belong to the key, which leaves no other column to update, and a
        // restore built around setting non-key columns would have nothing to set. Doubled braces
        // become single ones in the output, {0} is the expert and {1} the work.
        c.execute("INSERT INTO proposal_receipts(id,proposal_ids_json,changes_json,created_at) VALUES('r1','[]',?1,1)",
                  fmt::format(R"([{{"table":"kol_projects","key":{{"expert_id":{0},"work_id":{1}}},)"
                              R"("before":{{"expert_id":{0},"work_id":{1}}},"after":null}}])",
                              expert, work));
    });
    f.ok("undo_ai_confirmation", {{"receiptId", "r1"}});
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_projects"), 1);
}

TEST_F(Undo, CreatedWorkWithLaterDependantsIsKept) {
    // Each case ties one later row to the created work. The last field is the table name and " #"
    // that the refusal must contain, so the user can see what blocks the undo.
    struct Dependant {
        const char* name;
        const char* sql;  // {} is the work
        const char* names;
    };
    const Dependant cases[] = {
        {"task", "INSERT INTO tasks(work_id,title,status,priority,created_at,updated_at) VALUES({},'t','next','normal',1,1)",
         "tasks #"},
        {"expert link", "INSERT INTO kol_projects(expert_id,work_id) VALUES((SELECT MAX(id) FROM kol_experts),{})",
         "kol_projects #"},
        {"capture context", "INSERT INTO capture_context(inbox_id,work_id) VALUES((SELECT MAX(id) FROM inbox_items),{})",
         "capture_context #"},
        {"activity", "INSERT INTO activity_events(timestamp,event_type,work_id) VALUES(5,'work.opened',{})",
         "activity_events #"},
        {"proposal", "UPDATE ai_proposals SET work_id={} WHERE title='另一条'", "ai_proposals #"},
        {"memory",
         "INSERT INTO classification_memories(fingerprint,cue_text,suggested_kind,preferred_work_id,last_feedback,"
         "created_at,updated_at) VALUES('fp','c','task',{},'accepted',1,1)",
         "classification_memories #"},
    };
    for (const Dependant& d : cases) {
        SCOPED_TRACE(d.name);
        // A fresh fixture per case keeps the dependants apart; with a shared one, an earlier row
        // could cause the refusal that a later case is meant to test.
        ConfirmationFixture g;
        g.add_expert();
        // The expert, the inbox item and the other proposal must exist before the case SQL runs,
        // since it finds them by MAX(id) or by title.
        g.add_inbox("收件");
        g.proposal("task", Json::object(), std::nullopt, "create", std::nullopt, "另一条");
        const std::int64_t id = g.proposal("work", {{"summary", "s"}}, std::nullopt, "create", std::nullopt, "新项目");
        const Json result = g.confirm(id);
        const std::int64_t work = result["target_id"].get<std::int64_t>();
        // The SQL comes from the table at run time, so fmt cannot check it during compilation and
        // needs fmt::runtime.
        g.sql(fmt::format(fmt::runtime(d.sql), work));
        const std::string refusal = g.error("undo_ai_confirmation", {{"receiptId", result["receipt_id"]}});
        EXPECT_EQ(refusal.rfind("项目已有后续关联事项，无法安全撤销创建", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(d.names), std::string::npos) << refusal;
        EXPECT_EQ(g.count(fmt::format("SELECT COUNT(*) FROM works WHERE id={}", work)), 1);
        EXPECT_EQ(g.status_of(id), "confirmed");
    }
}

TEST_F(Undo, ReceiptListIsNewestFirstAndBounded) {
    f.db([&](Connection& c) {
        for (int i = 0; i < 32; ++i) {
            // Halving i gives neighbours the same created_at: 30 and 31 both get 15. The order
            // checked below therefore depends on the tie being broken towards the later receipt.
            // The last row gets a non-integer id to see how the list copes with it.
            c.execute("INSERT INTO proposal_receipts(id,proposal_ids_json,changes_json,created_at) VALUES(?1,?2,'[]',?3)",
                      fmt::format("r{}", i), i == 31 ? std::string("[1.5]") : fmt::format("[{}]", i), i / 2);
        }
    });
    const Json list = f.ok("list_confirmation_receipts");
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list[0]["id"], "r31");
    // The stored [1.5] is not a list of integer ids; it is shown as empty and does not make the
    // whole listing fail.
    EXPECT_EQ(list[0]["proposal_ids"], Json::array());
    EXPECT_EQ(list[1]["id"], "r30");
    EXPECT_EQ(list[2]["proposal_ids"], Json::array({29}));
    EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"id", "proposal_ids", "created_at", "undone_at"}));
    // An undone receipt keeps its place in the list and gains a timestamp. Its change list is
    // empty, so undo has no rows to restore.
    f.ok("undo_ai_confirmation", {{"receiptId", "r30"}});
    EXPECT_TRUE(f.ok("list_confirmation_receipts")[1]["undone_at"].is_number_integer());
}

}  // namespace
}  // namespace qalo
