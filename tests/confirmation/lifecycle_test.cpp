/*
 * Runs proposals through confirmation, closes the records they produced, and checks where each
 * proposal ends up and what may be proposed afterwards. Confirming a proposal yields the target_id
 * of its record; commands then act on that record, while the status is read back by proposal id.
 * Completing a task resolves the confirmed proposal but leaves a pending update alone, whereas
 * deleting a record closes both. The last test hands candidates to check_against_closed_proposals,
 * where true means the candidate is to be dropped.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "confirmation/confirmation_fixture.hpp"
#include "secretary/closed_proposals.hpp"
#include "secretary/proposals.hpp"

namespace qalo {
namespace {

using testing::ConfirmationFixture;

class Lifecycle : public ::testing::Test {
protected:
    ConfirmationFixture f;
};

TEST_F(Lifecycle, CompletingATaskResolvesTheProposalsBehindIt) {
    const std::int64_t id = f.proposal("task", Json::object());
    const std::int64_t task = f.confirm(id)["target_id"].get<std::int64_t>();
    const std::int64_t pending = f.proposal("task", Json::object(), std::nullopt, "update", task, "改期");
    f.ok("complete_task", {{"id", task}});
    EXPECT_EQ(f.status_of(id), "resolved");
    EXPECT_EQ(f.status_of(pending), "pending");
    // Read before the direct write so the two values can be compared: setting 'done' on a task
    // already completed must not change the proposal's token.
    const std::int64_t token = f.token_of(id);
    f.sql(fmt::format("UPDATE tasks SET status='done' WHERE id={}", task));
    EXPECT_EQ(f.token_of(id), token);
}

TEST_F(Lifecycle, DeletingARecordClosesItsProposals) {
    struct Case {
        const char* kind;
        const char* command;
        Json payload;
    };
    const Case cases[] = {
        {"calendar", "delete_calendar_event", {{"start_at", 100}}},
        {"inbox", "delete_inbox_item", {{"content", "便签"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::int64_t confirmed = f.proposal(c.kind, c.payload);
        const std::int64_t record = f.confirm(confirmed)["target_id"].get<std::int64_t>();
        const std::int64_t update = f.proposal(c.kind, c.payload, std::nullopt, "update", record, "再改");
        // Same kind and payload but no link to the record, so its staying pending shows that
        // closing goes by record and not by content.
        const std::int64_t other = f.proposal(c.kind, c.payload);
        f.ok(c.command, {{"id", record}});
        EXPECT_EQ(f.status_of(confirmed), "deleted");
        EXPECT_EQ(f.status_of(update), "deleted");
        EXPECT_EQ(f.status_of(other), "pending");
        EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM ai_proposal_outcomes WHERE proposal_id={}", confirmed)), 1);
    }
}

TEST_F(Lifecycle, ClosedRecordsAndTitlesAreNotProposedAgain) {
    const std::int64_t work = f.add_work("课题");
    const std::int64_t other_work = f.add_work("另一课题");
    // The space and the full-width mark are there for the first case below, where "整理数据" must
    // count as the same title.
    const std::int64_t done = f.proposal("task", Json::object(), work, "create", std::nullopt, "整理 数据！");
    const std::int64_t task = f.confirm(done)["target_id"].get<std::int64_t>();
    f.ok("complete_task", {{"id", task}});
    const std::int64_t kept = f.proposal("task", Json::object(), work, "create", std::nullopt, "写摘要");

    auto candidate = [&](std::optional<std::int64_t> on_work, std::string title, std::string operation = "create",
                         std::optional<std::int64_t> target = std::nullopt) {
        ModelProposal m;
        m.kind = "task";
        m.operation = std::move(operation);
        m.target_id = target;
        m.work_id = on_work;
        m.title = std::move(title);
        m.source_refs_json = "[]";
        return m;
    };
    // The title is new and the work is the same, so only related_proposal_id can decide the
    // result: pending for this one, closed for the copy made next.
    ModelProposal related = candidate(work, "新的");
    related.related_proposal_id = kept;
    ModelProposal gone = related;
    gone.related_proposal_id = done;
    struct Case {
        const char* name;
        ModelProposal proposal;
        bool dropped;
    };
    const Case cases[] = {
        {"same title in other case and punctuation", candidate(work, "整理数据"), true},
        {"same title under another work", candidate(other_work, "整理数据"), false},
        {"update of a closed task", candidate(work, "别的", "update", task), true},
        {"fresh title", candidate(work, "安排会议"), false},
        {"related to a pending proposal", related, false},
        {"related to a closed proposal", gone, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.db([&](Connection& conn) { return check_against_closed_proposals(conn, c.proposal); }), c.dropped)
            << c.name;
    }
    // Spaces and the full-width comma go, letters are lowered, and the digit stays.
    EXPECT_EQ(normalized_proposal_title("Write， the REPORT 2"), "writethereport2");
}

}  // namespace
}  // namespace qalo
