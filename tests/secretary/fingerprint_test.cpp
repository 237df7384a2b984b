/*
 * Pins the exact text and hash of scope fingerprints, and which database changes move them. A
 * scope string such as work:1, loose, tasks:2 or inbox:1 selects rows, these are written as a JSON
 * list of table sections, and the fingerprint is the SHA-256 of that text. The fixture seeds two
 * works, two tasks and a captured inbox item; tests then edit rows by SQL and compare documents or
 * digests. The extended flag, on by default in the helpers, adds expert sections and records
 * reached through proposals. Batch calls must agree with single calls, scope by scope.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "secretary/fingerprint.hpp"
#include "secretary/secretary_fixture.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

using testing::SecretaryFixture;

class Fingerprint : public ::testing::Test {
protected:
    // Task 1 belongs to work 1 and task 2 to no work, so the scopes work:1 and loose each start
    // with one task. Work 2 starts without records and serves as the control.
    void SetUp() override {
        f.insert("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (1, '课题', 'active', 1, 1), "
                 "(2, '另一', 'active', 1, 1)");
        f.insert("INSERT INTO tasks (id, work_id, title, status, priority, created_at, updated_at) VALUES "
                 "(1, 1, '写摘要', 'open', 'normal', 1, 1), (2, NULL, '独立', 'open', 'normal', 1, 1)");
        f.insert("INSERT INTO inbox_items (id, content, created_at) VALUES (1, '记下', 1)");
        // Ties inbox item 1 to work 1, which is how the item gets into the document of work:1.
        f.capture(1, 1);
    }

    // Returns the text before hashing, so a failed comparison shows which section or field
    // differs.
    std::string doc(const std::string& scope, bool extended = true) {
        return f.db([&](Connection& c) { return scope_fingerprint_document(c, scope, extended); });
    }
    std::string fp(const std::string& scope, bool extended = true) {
        return f.db([&](Connection& c) { return scope_fingerprint(c, scope, extended); });
    }
    void run(const std::string& sql) {
        f.db([&](Connection& c) { c.execute_batch(sql); });
    }

    SecretaryFixture f;
};

// Each byte counts, because this text is what gets hashed. Sections have a fixed order and stay
// when empty, keys are sorted (rows before table), and empty columns such as summary are written
// as null. Timestamps such as updated_at are left out, and so are the revision and a null
// category.
constexpr const char* work_document =
    R"([{"rows":[{"archived_at":null,"id":1,"status":"active","summary":null,"title":"课题"}],"table":"works"},)"
    R"({"rows":[{"completed_at":null,"due_at":null,"id":1,"notes":null,"priority":"normal","scheduled_end":null,)"
    R"("scheduled_start":null,"status":"open","title":"写摘要","work_id":1}],"table":"tasks"},)"
    R"({"rows":[],"table":"waiting_items"},{"rows":[],"table":"calendar_events"},{"rows":[],"table":"resume_points"},)"
    R"({"rows":[{"content":"记下","id":1}],"table":"inbox_items"},{"rows":[],"table":"kol_notes"},)"
    R"({"rows":[],"table":"expert_user_reviews"},{"rows":[],"table":"closed_decisions"}])";

TEST_F(Fingerprint, GoldenDocumentsAndDigests) {
    EXPECT_EQ(doc("work:1"), work_document);
    // Both sides use sha256_hex, so this ties the digest to the text; the literal digest in the
    // next assertion is what would catch a change in the hash itself.
    EXPECT_EQ(fp("work:1"), sha256_hex(work_document));
    EXPECT_EQ(fp("workspace:3"), "d2b6bd00d379bcd3e4ff5682f149440478c578456bb453ba1f31a80a2478334a");
    EXPECT_EQ(doc("workspace:3"), R"([{"rows":[],"table":"closed_decisions"}])");
    // Takes the records without a work: task 2 is in and task 1 is out. There are no works,
    // resume_points or inbox_items sections.
    EXPECT_EQ(doc("loose"),
              R"([{"rows":[{"completed_at":null,"due_at":null,"id":2,"notes":null,"priority":"normal",)"
              R"("scheduled_end":null,"scheduled_start":null,"status":"open","title":"独立","work_id":null}],)"
              R"("table":"tasks"},{"rows":[],"table":"waiting_items"},{"rows":[],"table":"calendar_events"},)"
              R"({"rows":[],"table":"kol_notes"},{"rows":[],"table":"expert_user_reviews"},)"
              R"({"rows":[],"table":"closed_decisions"}])");
    // The scope of a single record has the section of its own table and the closed decisions.
    EXPECT_EQ(doc("inbox:1"), R"([{"rows":[{"content":"记下","id":1}],"table":"inbox_items"},)"
                              R"({"rows":[],"table":"closed_decisions"}])");
    EXPECT_EQ(doc("tasks:2"), R"([{"rows":[{"completed_at":null,"due_at":null,"id":2,"notes":null,)"
                              R"("priority":"normal","scheduled_end":null,"scheduled_start":null,"status":"open",)"
                              R"("title":"独立","work_id":null}],"table":"tasks"},)"
                              R"({"rows":[],"table":"closed_decisions"}])");
    // The earlier form has no expert sections and no widening.
    EXPECT_EQ(doc("work:1", false), R"([{"rows":[{"archived_at":null,"id":1,"status":"active","summary":null,)"
                                    R"("title":"课题"}],"table":"works"},)"
                                    R"({"rows":[{"completed_at":null,"due_at":null,"id":1,"notes":null,)"
                                    R"("priority":"normal","scheduled_end":null,"scheduled_start":null,)"
                                    R"("status":"open","title":"写摘要","work_id":1}],"table":"tasks"},)"
                                    R"({"rows":[],"table":"waiting_items"},{"rows":[],"table":"calendar_events"},)"
                                    R"({"rows":[],"table":"resume_points"},)"
                                    R"({"rows":[{"content":"记下","id":1}],"table":"inbox_items"},)"
                                    R"({"rows":[],"table":"closed_decisions"}])");
}

TEST_F(Fingerprint, UserEditsChangeItAndBookkeepingDoesNot) {
    struct Case {
        const char* sql;
        bool changes_work_1;
        // Work 2 is checked for each statement too, so that an edit to work 1 can't leak into an
        // unrelated scope unnoticed.
        bool changes_work_2;
    };
    // The first four touch columns outside the hashed set: timestamps, the revision, conversion
    // marks, and a column added later, whose default x would show up in the task rows if the query
    // selected all columns. Moving task 1 from work 1 to work 2 changes both hashes, since one
    // document loses the row and the other gains it.
    const Case cases[] = {
        {"UPDATE tasks SET updated_at = 99, created_at = 98 WHERE id = 1", false, false},
        {"UPDATE works SET revision = revision + 5, updated_at = 7 WHERE id = 1", false, false},
        {"UPDATE inbox_items SET processed_at = 5, converted_to_type = 'task', converted_to_id = 1", false, false},
        {"ALTER TABLE tasks ADD COLUMN later_column TEXT DEFAULT 'x'", false, false},
        {"UPDATE tasks SET title = '改了' WHERE id = 1", true, false},
        {"UPDATE tasks SET status = 'done' WHERE id = 1", true, false},
        {"UPDATE tasks SET due_at = 50 WHERE id = 1", true, false},
        {"UPDATE works SET category = 'clinical' WHERE id = 1", true, false},
        {"UPDATE tasks SET work_id = 2 WHERE id = 1", true, true},
        {"UPDATE inbox_items SET content = '新' WHERE id = 1", true, false},
    };
    for (const Case& c : cases) {
        // Each case starts from the same records (a column added by one case stays).
        run("DELETE FROM tasks; DELETE FROM capture_context; DELETE FROM inbox_items; DELETE FROM works;");
        // GoogleTest has already run this once before the test body, so the seeded rows must be
        // deleted first or they would be inserted twice. The added column doesn't disturb the
        // inserts, because they name their columns.
        SetUp();
        // Taken after reseeding, so that each comparison measures one statement.
        const std::string before_1 = fp("work:1");
        const std::string before_2 = fp("work:2");
        run(c.sql);
        EXPECT_EQ(fp("work:1") != before_1, c.changes_work_1) << c.sql;
        EXPECT_EQ(fp("work:2") != before_2, c.changes_work_2) << c.sql;
    }
}

// Unlike summary, which is printed as null, a null category leaves no key at all. Printing it
// would change the digest of each work without a category.
TEST_F(Fingerprint, ANullCategoryHashesAsIfTheColumnWereAbsent) {
    EXPECT_EQ(doc("work:1").find("category"), std::string::npos);
    run("UPDATE works SET category = 'non_clinical' WHERE id = 1");
    EXPECT_NE(doc("work:1").find(R"("category":"non_clinical")"), std::string::npos);
}

TEST_F(Fingerprint, TextThatIsNotUtf8IsHashedWithReplacementCharacters) {
    f.db([](Connection& c) {
        // The cast keeps the blob's bytes as they are: A, then FF, which can't occur in UTF-8,
        // then B.
        c.execute("UPDATE tasks SET title = CAST(X'41FF42' AS TEXT) WHERE id = 1");
    });
    std::string broken;
    // By default nlohmann's dump throws on invalid UTF-8, so a single bad title could otherwise
    // keep the whole scope from being hashed.
    ASSERT_NO_THROW(broken = doc("work:1"));
    // EF BF BD is U+FFFD in UTF-8. The literal is split because a hex escape swallows the hex
    // digits that follow it, and B is one.
    EXPECT_NE(broken.find("A\xEF\xBF\xBD" "B"), std::string::npos);
}

TEST_F(Fingerprint, AppliedProposalsWidenTheirScopeBeyondAnyStatementLimit) {
    // More targets than SQLite 3.40 allows terms in one expression tree.
    f.db([](Connection& c) {
        // Tasks get ids 101 to 1600 and proposals 1001 to 2500. Subtracting 900 links proposal
        // 1001 to task 101, and so on up to 2500 and 1600. The tasks belong to no work, so inbox:1
        // reaches them through the scope rows of their proposals.
        c.execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
            "INSERT INTO tasks (id, work_id, title, status, priority, created_at, updated_at) "
            "SELECT 100 + i, NULL, 't' || i, 'open', 'normal', 1, 1 FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
            "INSERT INTO ai_proposals (id, kind, suggested_kind, operation, dedupe_key, title, payload_json, status, "
            "created_at, updated_at) SELECT 1000 + i, 'task', 'task', 'create', 'k' || i, 'p', '{}', 'confirmed', 1, 1 "
            "FROM n;"
            "INSERT INTO ai_proposal_outcomes SELECT id, 'task', id - 900, 1 FROM ai_proposals;"
            "INSERT INTO secretary_proposal_scopes SELECT id, 'inbox:1' FROM ai_proposals;");
    });
    const Json document = Json::parse(doc("inbox:1"));
    // The section of produced tasks comes before inbox_items; without such proposals, inbox:1 has
    // no tasks section.
    const Json& tasks = document.at(0);
    EXPECT_EQ(tasks["table"], "tasks");
    // The count matters as much as the absence of an error: however the targets are read, none may
    // be dropped or repeated.
    EXPECT_EQ(tasks["rows"].size(), 1500u);
    EXPECT_NE(fp("inbox:1"), fp("inbox:1", false));
    // No proposal is filed under tasks:2, so both forms select the same rows, and the flag itself
    // must not enter the hash.
    EXPECT_EQ(fp("tasks:2"), fp("tasks:2", false));
}

TEST_F(Fingerprint, ARecordAProposalOfTheWorkProducedIsHashedOnce) {
    // The work's own task, and a task of no work: both produced by a proposal filed under
    // the work, each listed once whether the work is hashed alone or in a batch.
    struct Case {
        std::int64_t target;
        std::vector<std::int64_t> task_ids;
    };
    // Task 1 is already in the work, so the proposal must not list it a second time. Task 2 has no
    // work and gets in through the proposal, which gives ids 1 and 2 in order.
    const Case cases[] = {{1, {1}}, {2, {1, 2}}};
    for (const Case& c : cases) {
        // Removes the previous case's proposal, so that each target is tested with one proposal.
        run("DELETE FROM secretary_proposal_scopes; DELETE FROM ai_proposal_outcomes; DELETE FROM ai_proposals;");
        const std::int64_t proposal = f.add_proposal({.work_id = 1, .status = "confirmed"});
        // The outcome row names the record the proposal produced, and the scope row files the
        // proposal under work:1. Together they lead from the scope to the task.
        run(fmt::format("INSERT INTO ai_proposal_outcomes VALUES ({0}, 'task', {1}, 1);"
                        "INSERT INTO secretary_proposal_scopes VALUES ({0}, 'work:1')",
                        proposal, c.target));
        // Index 1, because the works section comes first; the assertion below stops the test if
        // that order changes.
        const Json tasks = Json::parse(doc("work:1")).at(1);
        ASSERT_EQ(tasks["table"], "tasks");
        std::vector<std::int64_t> ids;
        for (const Json& row : tasks["rows"]) ids.push_back(row["id"].get<std::int64_t>());
        EXPECT_EQ(ids, c.task_ids) << "target " << c.target;
        // The scopes are asked for in descending order, so the result has to follow the request
        // and not the ids.
        const auto batch = f.db([](Connection& conn) { return scope_fingerprints(conn, {"work:2", "work:1"}, true); });
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(batch, (std::vector<std::string>{fp("work:2"), fp("work:1")})) << "target " << c.target;
    }
}

TEST_F(Fingerprint, ExpertNotesOfArchivedExpertsAndOpenDecisionsStayOut) {
    run("INSERT INTO kol_experts (id, name, institution, archived, revision, created_at, updated_at) VALUES "
        "(1, 'e', 'i', 0, 1, 1, 1);"
        "INSERT INTO kol_notes (id, expert_id, work_id, content, occurred_at, created_at) VALUES (1, 1, 1, '观察', 3, 1)");
    EXPECT_NE(doc("work:1").find(R"({"rows":[{"content":"观察","expert_id":1,"id":1,"occurred_at":3,"work_id":1}],)"
                                 R"("table":"kol_notes"})"),
              std::string::npos);
    const std::string with_note = fp("work:1");
    // The note itself isn't touched: archiving its expert is enough to change the hash.
    run("UPDATE kol_experts SET archived = 1");
    EXPECT_NE(fp("work:1"), with_note);

    // Taken after archiving, so that the steps below measure proposals alone.
    const std::string before = fp("work:1");
    const std::int64_t rejected = f.add_proposal({.work_id = 1, .status = "rejected"});
    // Neither rejected nor completed counts as a closed decision, so filing both under the work
    // leaves the hash as it was.
    f.add_proposal({.work_id = 1, .status = "completed"});
    EXPECT_EQ(fp("work:1"), before);
    // A deleted proposal does count: the same row moves the hash once its status changes.
    run("UPDATE ai_proposals SET status = 'deleted' WHERE id = " + std::to_string(rejected));
    EXPECT_NE(fp("work:1"), before);
}

TEST_F(Fingerprint, ClinicalLinksJoinTheirRecordsScopeAndTheStudysWork) {
    // Task 2 has no work of its own; the relation row is what ties it to work 1.
    run("UPDATE works SET category = 'clinical' WHERE id = 1;"
        "INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, revision, created_at, updated_at) "
        "VALUES ('task', 2, 1, 1, 1, 1)");
    // The linked task is nested under record with the same columns as in a tasks section, so a
    // user's edit to it also reaches the hash of the clinical work.
    const std::string entry =
        R"({"rows":[{"clinical_work_id":1,"entity_id":2,"kind":"task","record":{"completed_at":null,"due_at":null,)"
        R"("id":2,"notes":null,"priority":"normal","scheduled_end":null,"scheduled_start":null,"status":"open",)"
        R"("title":"独立","work_id":null}}],"table":"clinical_linked_records"})";
    EXPECT_NE(doc("work:1").find(entry), std::string::npos) << doc("work:1");
    EXPECT_NE(doc("tasks:2").find(entry), std::string::npos) << doc("tasks:2");
    EXPECT_EQ(doc("work:2").find("clinical_linked_records"), std::string::npos);
    // Once the linked task is gone, the section disappears altogether, whereas sections such as
    // tasks or kol_notes stay in the document when empty.
    run("DELETE FROM tasks WHERE id = 2");
    EXPECT_EQ(doc("work:1").find("clinical_linked_records"), std::string::npos);
}

// The single-scope call is the reference: the batch call has to give the same digest for each
// scope, however it gathers the rows.
TEST_F(Fingerprint, ManyScopesAtOnceHashAsEachAlone) {
    // Every way a row joins a work's scope: its work, a capture into the work, a record
    // another work owns but a proposal of this scope produced, an inbox item captured
    // against one of its records, expert notes and reviews, closed decisions, a clinical link.
    run("INSERT INTO works (id, title, status, category, created_at, updated_at) VALUES "
        "(3, '临床', 'active', 'clinical', 1, 1);"
        "INSERT INTO tasks (id, work_id, title, status, priority, created_at, updated_at) VALUES "
        "(3, 2, '二的任务', 'open', 'normal', 1, 1), (4, 1, '一的第二个', 'done', 'high', 1, 1);"
        "INSERT INTO waiting_items (id, work_id, title, waiting_for, started_at, status, created_at, updated_at) VALUES "
        "(1, 2, '等回复', '王老师', 1, 'open', 1, 1);"
        "INSERT INTO calendar_events (id, work_id, title, start_at, all_day, kind, created_at, updated_at) VALUES "
        "(1, 1, '组会', 5, 0, 'meeting', 1, 1), (2, NULL, '独立会', 6, 0, 'other', 1, 1);"
        "INSERT INTO inbox_items (id, content, created_at) VALUES (2, '对任务的补充', 1), (3, '二的想法', 1);"
        "INSERT INTO capture_context (inbox_id, work_id, entity_kind, entity_id) VALUES (2, NULL, 'task', 3), "
        "(3, 2, NULL, NULL);"
        "INSERT INTO ai_proposals (id, kind, suggested_kind, operation, work_id, dedupe_key, title, payload_json, "
        "status, created_at, updated_at) VALUES (50, 'task', 'task', 'create', 1, 'a', 'p', '{}', 'confirmed', 1, 1), "
        "(51, 'task', 'task', 'create', 2, 'b', 'q', '{}', 'resolved', 1, 1);"
        "INSERT INTO ai_proposal_outcomes SELECT 50, 'task', 3, 1;"
        "INSERT INTO secretary_proposal_scopes VALUES (50, 'work:1'), (51, 'work:1'), (51, 'work:2');"
        "INSERT INTO kol_experts (id, name, institution, archived, revision, created_at, updated_at) VALUES "
        "(1, 'e', 'i', 0, 1, 1, 1);"
        "INSERT INTO kol_notes (id, expert_id, work_id, content, occurred_at, created_at) VALUES "
        "(1, 1, 2, '观察', 3, 1), (2, 1, 1, '另一条', 4, 1);"
        "INSERT INTO kol_projects (expert_id, work_id) VALUES (1, 1), (1, 2);"
        "INSERT INTO kol_drafts (id, expert_id, purpose, status, payload_json, evidence_json, created_at) VALUES "
        "(1, 1, 'organize', 'confirmed', '{}', '{}', 1);"
        "INSERT INTO kol_insights (id, draft_id, expert_id, title, categories_json, observation, implication, uncertainty, "
        "next_question, citations_json, status, review_note, created_at, updated_at) VALUES "
        "(1, 1, 1, '洞察', '[\"x\"]', 'o', '', '', '', '[]', 'reviewed', '可信', 1, 1);"
        "INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, revision, created_at, updated_at) "
        "VALUES ('calendar', 2, 3, 1, 1, 1)");
    // work:2 is listed twice and must fill both places, work:9 has no row, and work:+1 is an
    // unusual spelling that the batch must treat as the single call does. Mixing kinds of scope
    // checks that rows gathered for one don't end up in another.
    const std::vector<std::string> scopes = {"work:2", "loose", "work:1", "tasks:2", "work:3",
                                             "work:9", "inbox:1", "work:+1", "work:2"};
    // The two forms select different rows, so agreement in one says nothing about the other.
    for (const bool extended : {true, false}) {
        std::vector<std::string> each;
        for (const std::string& scope : scopes) each.push_back(fp(scope, extended));
        const auto together = f.db([&](Connection& c) { return scope_fingerprints(c, scopes, extended); });
        EXPECT_EQ(together, each) << "extended " << extended;
    }
    // The fixture reaches every kind of row it is meant to.
    const std::string one = doc("work:1");
    // Task 3 belongs to work 2 and enters through the outcome of proposal 50, note 2 is filed
    // under work 1, the review text comes from an insight on expert 1, and proposal 51 is a closed
    // decision filed under both works. If one were absent, the comparison above could pass without
    // covering it.
    for (const char* part : {"二的任务", "另一条", "可信", R"("status":"resolved")"}) {
        EXPECT_NE(one.find(part), std::string::npos) << part;
    }
    // Calendar event 2 has no work and reaches work 3 through its relation row.
    EXPECT_NE(doc("work:3").find("clinical_linked_records"), std::string::npos);
    // Inbox item 3 is captured into work 2 directly. Item 2 has a null work_id and points at task
    // 3, so it comes in through the work that owns that task.
    for (const char* part : {"二的想法", "对任务的补充"}) EXPECT_NE(doc("work:2").find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace qalo
