/*
 * Checks how records, proposals and request arguments are turned into the text keys that name
 * rounds, such as "work:12" or "inbox:9". A single record resolves to at most one key, with its
 * work taking precedence, while proposals and snapshot items may give a set of keys. The mapping
 * fixture builds linked rows once per test, and the candidate queries then run over the same rows
 * to show which keys collapse, drop out or survive a failing lookup. The remaining tests fix the
 * precedence between arguments and the handling of malformed references.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "secretary/scopes.hpp"
#include "secretary/secretary_fixture.hpp"

namespace qalo {
namespace {

using testing::SecretaryFixture;

TEST(SecretaryScopes, ScopeIdsParseOnlyWholeSignedNumbers) {
    struct Case {
        const char* key;
        std::optional<std::int64_t> id;
    };
    // One optional sign and at least one digit must fill the whole rest of the key.
    // 9223372036854775807 is the largest 64-bit value; one more gives no id instead of wrapping or
    // being cut off. Spaces, trailing letters, a second sign and another prefix are refused too.
    const Case cases[] = {
        {"work:12", 12},
        {"work:+7", 7},
        {"work:-3", -3},
        {"work:9223372036854775807", 9223372036854775807LL},
        {"work:9223372036854775808", std::nullopt},
        {"work:", std::nullopt},
        {"work:+", std::nullopt},
        {"work:-", std::nullopt},
        {"work:+-1", std::nullopt},
        {"work:1x", std::nullopt},
        {"work: 1", std::nullopt},
        {"inbox:1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_scope_id(c.key, "work:"), c.id) << c.key;
}

// One workbench in which every kind of record lands in a different scope.
class ScopeMapping : public ::testing::Test {
protected:
    // Rows are built in dependency order, since the captures need the ids of the tasks and the
    // work they point to.
    void SetUp() override {
        work = f.add_work("课题");
        task_in_work = f.add_task(work, "写摘要");
        loose_task = f.add_task(std::nullopt, "独立任务");
        inherited_task = f.add_task(std::nullopt, "由建议生成");
        // The task was created by confirming a proposal filed under inbox:9.
        const std::int64_t proposal = f.add_outcome_proposal("task", inherited_task);
        // The one bound value fills all three rows. With a work and "loose" among them, the lookup
        // has to pass over both to arrive at inbox:9.
        f.insert("INSERT INTO secretary_proposal_scopes VALUES (?1, 'inbox:9'), (?1, 'work:4'), (?1, 'loose')",
                 {proposal});
        waiting = f.insert(
            "INSERT INTO waiting_items (title, waiting_for, started_at, status, created_at, updated_at) VALUES "
            "('回复', '', 1, 'open', 1, 1)");
        event_in_work = f.insert(
            "INSERT INTO calendar_events (work_id, title, start_at, all_day, kind, created_at, updated_at) VALUES "
            "(?1, '会', 1, 0, 'meeting', 1, 1)",
            {work});
        inbox_in_work = f.add_inbox("记下的");
        // Names both a work and a task outside it, so the two possible answers differ and
        // precedence shows.
        f.capture(inbox_in_work, work, "task", loose_task);
        inbox_on_task = f.add_inbox("关于任务");
        // Has no work of its own; the work is reached only through the captured task.
        f.capture(inbox_on_task, std::nullopt, "task", task_in_work);
        inbox_on_loose_task = f.add_inbox("关于独立任务");
        f.capture(inbox_on_loose_task, std::nullopt, "task", loose_task);
        plain_inbox = f.add_inbox("未归类");
    }

    // Empty means that the kind has no round at all, which is different from a record that is
    // missing.
    std::optional<std::string> scope_of(const std::string& kind, std::int64_t id) {
        return f.db([&](Connection& c) { return entity_round_scope(c, kind, id); });
    }

    SecretaryFixture f;
    std::int64_t work = 0, task_in_work = 0, loose_task = 0, inherited_task = 0, waiting = 0, event_in_work = 0;
    std::int64_t inbox_in_work = 0, inbox_on_task = 0, inbox_on_loose_task = 0, plain_inbox = 0;
};

TEST_F(ScopeMapping, EachRecordKindMapsToItsRound) {
    const std::string w = "work:" + std::to_string(work);
    struct Case {
        std::string kind;
        std::int64_t id;
        std::optional<std::string> scope;
    };
    // Kinds such as "task_open" and "task_completed" resolve like "task". Missing records still
    // get a key made from their own id, as with 4242 and 77, so a deleted record stays tied to its
    // round. Only kinds without a round give nothing.
    const Case cases[] = {
        {"work", 999, "work:999"},  // a work that no longer exists keeps its key
        {"task", task_in_work, w},
        {"task_open", loose_task, "tasks:" + std::to_string(loose_task)},
        {"task_completed", inherited_task, "inbox:9"},  // first non-work, non-loose scope of its proposal
        {"task", 4242, "tasks:4242"},                   // also after the task was deleted
        {"waiting", waiting, "waiting_items:" + std::to_string(waiting)},
        {"calendar", event_in_work, w},
        {"kol_note", 77, "kol_notes:77"},
        {"resume_point", 5, "resume_points:5"},
        {"resume", 6, "resume_points:6"},
        {"inbox", inbox_in_work, w},  // the captured work wins over the captured record
        {"inbox", inbox_on_task, w},
        {"inbox", inbox_on_loose_task, "tasks:" + std::to_string(loose_task)},
        {"inbox", plain_inbox, "inbox:" + std::to_string(plain_inbox)},
        {"kol_insight", 1, std::nullopt},
        {"document", 1, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(scope_of(c.kind, c.id), c.scope) << c.kind << " " << c.id;
}

TEST_F(ScopeMapping, GlobalCandidatesAreOwningRoundsInTextOrder) {
    const std::int64_t second = f.add_work("第二");
    // Archived works, processed inbox items and finished tasks are no candidates; the three rows
    // added from here on must not appear in the result.
    f.add_work("已归档", "archived");
    const std::int64_t processed = f.add_inbox("已处理");
    f.insert("UPDATE inbox_items SET processed_at = 5 WHERE id = ?1", {processed});
    f.add_task(std::nullopt, "已完成", "done");
    const auto scopes = f.db([&](Connection& c) { return query_round_scopes(c, {}, {}, {}); });

    // Several records share a key but it is listed once: two inbox items and the event fold into
    // the work, and another item into the loose task.
    std::vector<std::string> expected = {
        "inbox:9",  // the inherited task stays in the round of the inbox item it came from
        "inbox:" + std::to_string(plain_inbox),
        "tasks:" + std::to_string(loose_task),  // and so does the item captured against it
        "waiting_items:" + std::to_string(waiting),
        "work:" + std::to_string(work),
        "work:" + std::to_string(second),
    };
    // The ids are set by the database, so the expected order is computed; sorting the strings
    // applies the same text order as the query.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scopes, expected);
}

TEST_F(ScopeMapping, AFailingLookupSkipsOnlyItsCandidate) {
    // Without the outcome table every lookup of a record outside a work fails.
    f.db([](Connection& c) { c.execute_batch("DROP TABLE ai_proposal_outcomes"); });
    const auto scopes = f.db([&](Connection& c) { return query_round_scopes(c, {}, {}, {}); });
    // The loose task, the inherited task and the waiting item drop out, and so does the inbox item
    // that resolves through the loose task. The call still returns the others instead of throwing.
    EXPECT_EQ(scopes, (std::vector<std::string>{"inbox:" + std::to_string(plain_inbox), "work:" + std::to_string(work)}));
}

TEST(SecretaryScopes, GlobalListOrdersKeysAsText) {
    SecretaryFixture f;
    // Paused and done works remain candidates; the ids are fixed so that text order and number
    // order disagree.
    f.insert("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (10, 'a', 'paused', 1, 1), "
             "(2, 'b', 'done', 1, 1)");
    const auto scopes = f.db([&](Connection& c) { return query_round_scopes(c, {}, {}, {}); });
    // Compared as text, "work:10" precedes "work:2" because '1' sorts before '2'.
    EXPECT_EQ(scopes, (std::vector<std::string>{"work:10", "work:2"}));
}

TEST(SecretaryScopes, RequestArgumentsChooseTheCandidates) {
    SecretaryFixture f;
    const std::int64_t folder = f.insert(
        "INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('a', '/a', 1, 1, 1)");
    const std::int64_t empty_folder = f.insert(
        "INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('b', '/b', 1, 1, 1)");
    // Ids 12 and 3 are inserted in descending order, so an ascending result can come neither from
    // insertion order nor from text order.
    f.insert("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (12, 'a', 'active', 1, 1), "
             "(3, 'b', 'active', 1, 1)");
    f.insert("INSERT INTO work_workspace_links (work_id, workspace_id, is_primary, created_at) VALUES (12, ?1, 0, 1), "
             "(3, ?1, 0, 1)",
             {folder});
    const std::int64_t inbox = f.add_inbox("x");
    f.capture(inbox, 3);
    auto list = [&](std::optional<std::int64_t> i, std::optional<std::int64_t> w, std::optional<std::int64_t> s) {
        return f.db([&](Connection& c) { return query_round_scopes(c, i, w, s); });
    };
    // An explicit work beats both the inbox item and the folder, and it is not looked up: no work
    // 7 exists here.
    EXPECT_EQ(list(inbox, 7, folder), (std::vector<std::string>{"work:7"}));
    // Without a work, the inbox item decides through its captured work 3; the folder is not
    // consulted, or work 12 would appear as well.
    EXPECT_EQ(list(inbox, std::nullopt, folder), (std::vector<std::string>{"work:3"}));
    // A folder gives its linked works in number order, 3 before 12, unlike the global list, which
    // would put "work:12" first.
    EXPECT_EQ(list(std::nullopt, std::nullopt, folder), (std::vector<std::string>{"work:3", "work:12"}));
    // A folder without linked works stands for itself.
    EXPECT_EQ(list(std::nullopt, std::nullopt, empty_folder),
              (std::vector<std::string>{"workspace:" + std::to_string(empty_folder)}));

    // The opposite direction: a work leads back to its folders, while "loose" belongs to none.
    const auto expanded = f.db([&](Connection& c) {
        return std::make_pair(expand_workspace_scopes(c, {"loose"}), expand_workspace_scopes(c, {"work:12"}));
    });
    EXPECT_TRUE(expanded.first.empty());
    EXPECT_EQ(expanded.second, (std::vector<std::int64_t>{folder}));
}

TEST(SecretaryScopes, ProposalsSpreadOverAFolderOnlyWhenNothingElsePlacesThem) {
    SecretaryFixture f;
    const std::int64_t folder = f.insert(
        "INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('a', '/a', 1, 1, 1)");
    f.insert("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (2, 'a', 'active', 1, 1), "
             "(6, 'b', 'active', 1, 1)");
    f.insert("INSERT INTO work_workspace_links (work_id, workspace_id, is_primary, created_at) VALUES (2, ?1, 0, 1), "
             "(6, ?1, 0, 1)",
             {folder});
    const std::int64_t doc = f.insert(
        "INSERT INTO document_index (workspace_id, path, relative_path, extension, size, modified_at, "
        "extract_status) VALUES (?1, '/a/x.md', 'x.md', 'md', 1, 1, 'ok')",
        {folder});
    const Json doc_ref = Json::array({{{"source_type", "document"}, {"entity_id", doc}}});
    const Json gone_doc = Json::array({{{"source_type", "document"}, {"entity_id", 999}}});
    // The first three entries have a text id, a fractional id and a source type that is a number.
    // Each is skipped by itself, so the last one still gives tasks:8.
    const Json odd_refs = Json::array({{{"source_type", "task"}, {"entity_id", "5"}},
                                       {{"source_type", "task"}, {"entity_id", 5.5}},
                                       {{"source_type", 3}, {"entity_id", 5}},
                                       {{"source_type", "task"}, {"entity_id", 8}}});
    // The target is left empty, as for a proposal that creates something, so only the work and the
    // references can place it.
    auto scopes = [&](std::optional<std::int64_t> work, const Json& refs) {
        return f.db([&](Connection& c) { return proposal_round_scopes(c, "task", std::nullopt, work, refs); });
    };
    // A given work settles the matter, even one without a row; the document's folder is not spread
    // over works 2 and 6.
    EXPECT_EQ(scopes(5, doc_ref), (ScopeSet{"work:5"}));
    // With no work, the document leads to its folder and from there to every work linked to it.
    EXPECT_EQ(scopes(std::nullopt, doc_ref), (ScopeSet{"work:2", "work:6"}));
    // A document that cannot be found adds no scope and raises no error.
    EXPECT_EQ(scopes(std::nullopt, gone_doc), ScopeSet{});
    EXPECT_EQ(scopes(std::nullopt, odd_refs), (ScopeSet{"tasks:8"}));
    EXPECT_EQ(scopes(std::nullopt, Json("not an array")), ScopeSet{});
}

TEST(SecretaryScopes, SnapshotItemsTakeTheFirstMemberOfTheRightType) {
    SecretaryFixture f;
    const std::int64_t inbox = f.add_inbox("x");
    const std::int64_t note_work = f.add_work("n");
    const std::int64_t expert = f.insert(
        "INSERT INTO kol_experts (name, institution, archived, revision, created_at, updated_at) VALUES ('e', 'i', 0, "
        "1, 1, 1)");
    const std::int64_t note = f.insert(
        "INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES (?1, ?2, 'c', 1, 1)",
        {expert, note_work});
    f.insert("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (3, 'w', 'active', 1, 1)");
    const std::int64_t proposal = f.add_proposal({.kind = "task", .work_id = 3});
    // Stored next to the proposal's own work 3, so the expected set shows that both sources are
    // joined.
    f.insert("INSERT INTO secretary_proposal_scopes VALUES (?1, 'tasks:44')", {proposal});
    const std::string note_scope = "work:" + std::to_string(note_work);
    struct Case {
        Json item;
        ScopeSet scopes;
    };
    // Members are tried in turn, and one of the wrong type is passed over: a work_id of 3.5 falls
    // through to inbox_id. The citations arrive as JSON inside a string, and of the three only the
    // one with a numeric id counts. A bare "id" is resolved as a note here. An empty item is
    // loose, but an expert_insight_review without links belongs to no scope.
    const Case cases[] = {
        {{{"work_id", 3}, {"inbox_id", inbox}}, {"work:3"}},
        {{{"work_id", 3.5}, {"inbox_id", inbox}}, {"inbox:" + std::to_string(inbox)}},
        {{{"proposal_id", proposal}}, {"tasks:44", "work:3"}},
        {{{"source_type", "kol_insight"},
          {"citations_json", Json::array({{{"source_id", "kol_note:" + std::to_string(note)}},
                                          {{"source_id", "kol_note:x"}},
                                          {{"source_id", "kol_note"}}})
                                 .dump()}},
         {note_scope}},
        {{{"type", "expert_insight_review"}}, {}},
        {{{"id", note}}, {note_scope}},
        {Json::object(), {"loose"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.db([&](Connection& conn) { return source_item_round_scopes(conn, c.item); }), c.scopes)
            << c.item.dump();
    }
    // A missing proposal is an error, unlike a missing document, which merely contributes nothing.
    EXPECT_THROW(f.db([&](Connection& c) { return source_item_round_scopes(c, Json{{"proposal_id", 999}}); }), DbError);
}

}  // namespace
}  // namespace qalo
