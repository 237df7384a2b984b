/*
 * Follows the rounds that decide whether the secretary may analyse a scope again. Status is
 * derived from a stored row, the scope's content fingerprint, pending proposals and the run
 * holding it, giving ready, running, waiting_review or waiting_progress. The tests admit runs,
 * compare their tickets with later changes, and then settle, complete or reset rounds, reading the
 * status after each step. Admission must come before the ticket check, and the check before
 * finishing, since tickets describe the state at admission. Many steps edit tables directly to
 * reach a state without running an analysis.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "secretary/fingerprint.hpp"
#include "secretary/rounds.hpp"
#include "secretary/secretary_fixture.hpp"

namespace qalo {
namespace {

using testing::SecretaryFixture;

// Gives each test one work with one task and that work's scope key. The members are public because
// the lambdas in the stale-ticket table reach them through a Rounds&, which protected access would
// not allow from a derived test class.
class Rounds : public ::testing::Test {
public:
    void SetUp() override {
        work = f.add_work("课题");
        task = f.add_task(work, "写摘要");
        scope = "work:" + std::to_string(work);
    }

    // Reading is not free of side effects: it can replace a stored baseline, as the upgrade test
    // shows, so the order of state() calls matters.
    RoundStatus state(const std::string& s) {
        return f.db([&](Connection& c) { return read_round_status(c, s, f.clock); });
    }
    // Returns one ticket for each scope that was ready; an empty list means the run was closed
    // without holding anything.
    std::vector<RoundTicket> admit(std::int64_t run, const std::vector<std::string>& scopes) {
        return f.db([&](Connection& c) { return start_round_run(c, run, scopes, f.clock); });
    }
    // Takes several statements at once but binds no values, which is why callers join ids and keys
    // into the text.
    void sql(const std::string& text) {
        f.db([&](Connection& c) { c.execute_batch(text); });
    }
    // Starts at the present clock time, so its age is 0 and it counts as live.
    std::int64_t running_run() { return f.add_run("running", f.clock.now()); }

    SecretaryFixture f;
    std::int64_t work = 0;
    std::int64_t task = 0;
    // Set by the stale-ticket test before its action runs, so that a lambda can attach a proposal
    // to the run under test.
    std::int64_t last_run = 0;
    std::string scope;
};

// Walks one scope through ready, running, waiting_progress and back to ready.
TEST_F(Rounds, ARoundCyclesThroughItsStates) {
    const RoundStatus first = state(scope);
    EXPECT_EQ(first.state, "ready");
    EXPECT_EQ(first.epoch, 0);
    EXPECT_FALSE(first.last_run);

    const std::int64_t run = running_run();
    const auto tickets = admit(run, {scope});
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].scope, scope);
    // The ticket carries the fingerprint in its current form (last argument true), the value later
    // compared with the content.
    EXPECT_EQ(tickets[0].fingerprint, f.db([&](Connection& c) { return scope_fingerprint(c, scope, true); }));
    EXPECT_EQ(state(scope).state, "running");

    // The run is closed before the check, which shows that tickets do not need a running run; they
    // do need the round to be still held, so the check goes ahead of finish_round_run.
    sql("UPDATE analysis_runs SET status = 'completed'");
    f.db([&](Connection& c) {
        EXPECT_TRUE(round_tickets_still_current(c, run, tickets));
        finish_round_run(c, run, tickets);
    });
    const RoundStatus settled = state(scope);
    EXPECT_EQ(settled.state, "waiting_progress");
    EXPECT_EQ(settled.last_run, run);

    // A task's title is part of the work's fingerprint, so this edit no longer matches the settled
    // content and opens the round again.
    sql("UPDATE tasks SET title = '改了'");
    EXPECT_EQ(state(scope).state, "ready");
}

TEST_F(Rounds, AnAdmittedRunHoldsItsScopeFor1800SecondsWhileRunning) {
    struct Case {
        std::string status;
        std::int64_t age;
        std::string state;
    };
    // The limit is exclusive: at 1799 seconds the run still holds the scope, at exactly 1800 it
    // has lost it. A failed run lets go at once, here after only 10 seconds.
    const Case cases[] = {
        {"running", 1799, "running"},
        {"running", 1800, "ready"},
        {"running", 1801, "ready"},
        {"failed", 10, "ready"},
    };
    for (const Case& c : cases) {
        const std::int64_t run = f.add_run(c.status, f.clock.now() - c.age);
        // Clears what the previous case left. The row must then be created again by
        // ensure_round_row, because the UPDATE below cannot add one and would match nothing.
        sql("DELETE FROM secretary_rounds");
        f.db([&](Connection& conn) {
            ensure_round_row(conn, scope);
            conn.execute("UPDATE secretary_rounds SET active_run = ?1 WHERE scope = ?2", run, scope);
        });
        EXPECT_EQ(state(scope).state, c.state) << c.status << " " << c.age;
    }
}

TEST_F(Rounds, PendingProposalsHoldTheRoundUnlessARunIsLive) {
    f.add_proposal({.work_id = work});
    // Changed content alone would make the scope ready; the pending proposal has to outweigh it.
    sql("UPDATE tasks SET title = '改了'");
    RoundStatus s = state(scope);
    EXPECT_EQ(s.state, "waiting_review");
    EXPECT_EQ(s.pending, 1);

    const std::int64_t run = running_run();
    // An UPDATE cannot create the row, so it depends on the scope having been read above. A live
    // run then takes precedence over waiting_review, while the pending count is still reported as
    // 1.
    sql("UPDATE secretary_rounds SET active_run = " + std::to_string(run));
    s = state(scope);
    EXPECT_EQ(s.state, "running");
    EXPECT_EQ(s.pending, 1);
}

TEST_F(Rounds, AdmissionTakesReadyScopesInOrderOrClosesTheRunAsReused) {
    const std::int64_t other = f.add_work("另一");
    const std::int64_t busy = f.add_work("有建议");
    f.add_proposal({.work_id = busy});
    const std::string other_scope = "work:" + std::to_string(other);
    const std::string busy_scope = "work:" + std::to_string(busy);

    const std::int64_t run = running_run();
    // Tickets keep the order of the request, not of the ids: the second work comes before the
    // first, and the one with a pending proposal between them is left out.
    const auto tickets = admit(run, {other_scope, busy_scope, scope});
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets[0].scope, other_scope);
    EXPECT_EQ(tickets[1].scope, scope);
    // Position 0 means the JSON begins with "scope"; sorted members would put "fingerprint" ahead
    // of it.
    EXPECT_EQ(to_json(tickets[0]).dump().find(R"({"scope":)"), 0u);

    // The only scope requested awaits review, so the run gets no ticket. Its row is closed as
    // "reused" with a finish time straight away, and no round may be left pointing at it.
    const std::int64_t idle = running_run();
    EXPECT_TRUE(admit(idle, {busy_scope}).empty());
    f.db([&](Connection& c) {
        Statement s = c.query("SELECT status, summary, finished_at FROM analysis_runs WHERE id = ?1", idle);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.get_text(0), "reused");
        EXPECT_EQ(s.get_text(1), "秘书正在等待您处理已有建议或推进事项；本次未调用模型。");
        EXPECT_EQ(s.get_int(2), f.clock.now());
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM secretary_rounds WHERE active_run = ?1", idle), 0);
    });
}

TEST_F(Rounds, TicketsGoStaleWhenTheUserActsDuringTheRun) {
    struct Case {
        const char* what;
        // The action receives the fixture when it is called, not when the table is built, so it
        // sees the last_run of its own case.
        std::function<void(Rounds&)> act;
        bool current;
    };
    // A proposal tagged with the run itself is its expected output and leaves the tickets current.
    // One without a run counts as outside work and makes them stale, as do a raised epoch, changed
    // content and a round no longer held.
    const Case cases[] = {
        {"nothing", [](Rounds&) {}, true},
        {"own proposal", [](Rounds& r) { r.f.add_proposal({.work_id = r.work, .run_id = r.last_run}); }, true},
        {"epoch raised", [](Rounds& r) { r.sql("UPDATE secretary_rounds SET epoch = epoch + 1"); }, false},
        {"content changed", [](Rounds& r) { r.sql("UPDATE tasks SET status = 'done'"); }, false},
        {"proposal without run", [](Rounds& r) { r.f.add_proposal({.work_id = r.work}); }, false},
        {"round freed", [](Rounds& r) { r.sql("UPDATE secretary_rounds SET active_run = NULL"); }, false},
    };
    for (const Case& c : cases) {
        // Everything an action may have changed is undone. A pending proposal left from an earlier
        // case would hold the scope in waiting_review, and the next admission would return no
        // ticket.
        sql("DELETE FROM secretary_rounds; DELETE FROM ai_proposals; UPDATE tasks SET status = 'open'");
        last_run = running_run();
        const auto tickets = admit(last_run, {scope});
        ASSERT_EQ(tickets.size(), 1u) << c.what;
        c.act(*this);
        EXPECT_EQ(f.db([&](Connection& conn) { return round_tickets_still_current(conn, last_run, tickets); }),
                  c.current)
            << c.what;
    }
}

TEST_F(Rounds, CompletionClosesPendingProposalsAndMakesTheScopeReady) {
    // The row's time lies 50 ahead of the clock. Completing it must still move the time forward,
    // so the expected value below is the old time plus one, not the clock's time.
    const std::int64_t pending = f.add_proposal({.work_id = work, .updated_at = f.clock.now() + 50});
    const std::int64_t confirmed = f.add_proposal({.work_id = work, .status = "confirmed"});
    const std::int64_t elsewhere = f.add_proposal({.work_id = f.add_work("别处")});
    // The epoch read here is the caller's proof of which round it saw; completion is accepted only
    // for that round.
    const RoundStatus seen = state(scope);
    ASSERT_EQ(seen.state, "waiting_review");

    f.db([&](Connection& c) { complete_round(c, scope, seen.epoch, f.clock); });
    f.db([&](Connection& c) {
        auto status_of = [&](std::int64_t id) {
            return *c.query_text("SELECT status FROM ai_proposals WHERE id = ?1", id);
        };
        EXPECT_EQ(status_of(pending), "completed");
        EXPECT_EQ(status_of(confirmed), "confirmed");
        EXPECT_EQ(status_of(elsewhere), "pending");
        EXPECT_EQ(c.query_int("SELECT updated_at FROM ai_proposals WHERE id = ?1", pending), f.clock.now() + 51);
        // Completion raises the epoch by one and frees the round, so a second request carrying the
        // old epoch can be recognised.
        Statement row = c.query("SELECT baseline, epoch, active_run, completed_at FROM secretary_rounds WHERE scope = ?1",
                                scope);
        ASSERT_TRUE(row.step());
        EXPECT_EQ(row.get_text(0), "");
        EXPECT_EQ(row.get_int(1), seen.epoch + 1);
        EXPECT_TRUE(row.is_null(2));
        EXPECT_EQ(row.get_int(3), f.clock.now());
    });
    EXPECT_EQ(state(scope).state, "ready");

    // Two different refusals share one code: the first epoch is now out of date, while the second
    // is current but its round is ready, with nothing to complete.
    for (const std::int64_t epoch : {seen.epoch, seen.epoch + 1}) {
        try {
            f.db([&](Connection& c) { complete_round(c, scope, epoch, f.clock); });
            // Reached only if complete_round returned normally, as a Refusal jumps to the handler.
            ADD_FAILURE() << "completed a stale or ready round";
        } catch (const Refusal& e) {
            EXPECT_EQ(e.code(), "secretary.round_work_changed");
            EXPECT_STREQ(e.what(), "项目状态已变化，请刷新后再完成本轮");
        }
    }
}

// A record's own round has no history when first read, so its starting state follows the "loose"
// round: settled if that baseline matches its content, ready if there is none or it has changed.
TEST_F(Rounds, NewRecordScopesStartSettledOnlyWhileTheLooseRoundIs) {
    const std::int64_t first = f.add_task(std::nullopt, "独立一");
    const std::int64_t second = f.add_task(std::nullopt, "独立二");
    const std::int64_t third = f.add_task(std::nullopt, "独立三");
    EXPECT_EQ(state("tasks:" + std::to_string(first)).state, "ready");  // no loose round yet

    // Taken once all three tasks exist, so the stored baseline matches the loose content at the
    // next read.
    const std::string loose = f.db([&](Connection& c) { return scope_fingerprint(c, "loose", true); });
    sql("INSERT INTO secretary_rounds (scope, baseline) VALUES ('loose', '" + loose + "')");
    EXPECT_EQ(state("tasks:" + std::to_string(second)).state, "waiting_progress");
    // A new work does not follow the loose round and starts ready even while that is settled.
    EXPECT_EQ(state("work:" + std::to_string(f.add_work("新"))).state, "ready");

    // Changing one loose task makes the loose baseline out of date. The third task has not been
    // read until now, so its first read finds an unsettled loose round.
    sql("UPDATE tasks SET title = '变了' WHERE id = " + std::to_string(first));
    EXPECT_EQ(state("tasks:" + std::to_string(third)).state, "ready");
}

TEST_F(Rounds, ABaselineOfTheEarlierFormIsUpgradedWithoutMakingTheScopeReady) {
    // An applied proposal of the scope widens the current form only.
    const std::int64_t made = f.add_task(std::nullopt, "由建议生成");
    const std::int64_t proposal = f.add_outcome_proposal("task", made);
    // Filing the proposal under the work is what makes the two fingerprint forms differ for this
    // scope.
    f.insert("INSERT INTO secretary_proposal_scopes VALUES (?1, ?2)", {proposal, scope});
    const auto [earlier, current] = f.db([&](Connection& c) {
        return std::make_pair(scope_fingerprint(c, scope, false), scope_fingerprint(c, scope, true));
    });
    // With equal forms the rest of the test would prove nothing, so it stops here.
    ASSERT_NE(earlier, current);
    sql("INSERT INTO secretary_rounds (scope, baseline) VALUES ('" + scope + "', '" + earlier + "')");
    // The stored baseline matches only the earlier form. The read accepts that as settled and
    // stores the current form in its place, which the next check confirms.
    EXPECT_EQ(state(scope).state, "waiting_progress");
    EXPECT_EQ(f.db([&](Connection& c) { return c.query_text("SELECT baseline FROM secretary_rounds WHERE scope = ?1", scope); }),
              current);
}

TEST_F(Rounds, LooseProposalsAreFiledAgainOnceTheyResolve) {
    const std::int64_t folder = f.insert(
        "INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('a', '/a', 1, 1, 1)");
    const std::int64_t nowhere = f.add_proposal({});
    const std::int64_t in_folder = f.add_proposal({.workspace_id = folder});
    auto scopes = [&](std::int64_t id) {
        return f.db([&](Connection& c) {
            // An immediate transaction takes SQLite's write lock at the start, and it is committed
            // before the list leaves the lambda.
            WriteTransaction t = begin_immediate(c);
            auto list = proposal_round_scope_list(c, id);
            t.commit();
            return list;
        });
    };
    EXPECT_EQ(scopes(nowhere), (std::vector<std::string>{"loose"}));
    EXPECT_EQ(scopes(in_folder), (std::vector<std::string>{"workspace:" + std::to_string(folder)}));
    // A "loose" filing is not final: once the proposal has a work, the next lookup gives the
    // work's scope alone.
    sql("UPDATE ai_proposals SET work_id = " + std::to_string(work) + " WHERE id = " + std::to_string(nowhere));
    EXPECT_EQ(scopes(nowhere), (std::vector<std::string>{scope}));
}

TEST_F(Rounds, ConfirmationResetsSettleTheScopeOrReadyAMovedProposalsWork) {
    const std::int64_t from = f.add_work("原项目");
    const std::int64_t kept = f.add_proposal({.work_id = work, .status = "confirmed"});
    const std::int64_t moved = f.add_proposal({.work_id = from, .status = "confirmed"});
    // add_proposal wrote the first work to both work_id and suggested_work_id; changing only
    // work_id leaves the two apart.
    sql("UPDATE ai_proposals SET work_id = " + std::to_string(work) + " WHERE id = " + std::to_string(moved));

    f.db([&](Connection& c) {
        // Linking settles the scope and raises the epoch to 1. The reset for the unmoved proposal
        // that follows leaves both as they are.
        link_applied_proposal_scopes(c, {{kept, "task", task}});
        reset_proposal_work_round(c, kept);
    });
    RoundStatus s = state(scope);
    EXPECT_EQ(s.state, "waiting_progress");
    EXPECT_EQ(s.epoch, 1);

    // For the moved proposal the same reset raises the epoch to 2 and makes the work ready.
    f.db([&](Connection& c) { reset_proposal_work_round(c, moved); });
    s = state(scope);
    EXPECT_EQ(s.state, "ready");
    EXPECT_EQ(s.epoch, 2);
}

TEST_F(Rounds, AConfirmedGroupSettlesEveryScopeItTouchedOncePerProposal) {
    const std::int64_t other = f.add_work("另一项目");
    const std::string other_scope = "work:" + std::to_string(other);
    const std::int64_t first = f.add_proposal({.work_id = work, .status = "confirmed"});
    const std::int64_t second = f.add_proposal({.work_id = work, .status = "confirmed"});
    // This proposal names no work of its own; its scope comes from the work recorded as its
    // result.
    const std::int64_t third = f.add_proposal({.kind = "work", .status = "confirmed"});
    f.db([&](Connection& c) {
        link_applied_proposal_scopes(c, {{first, "task", task}, {second, "task", task}, {third, "work", other}});
    });
    // The epoch rises once per proposal, not once per call: two proposals touch the first work and
    // one the other, giving 2 and 1.
    for (const auto& [key, epoch] : {std::pair{scope, 2}, std::pair{other_scope, 1}}) {
        const RoundStatus s = state(key);
        EXPECT_EQ(s.state, "waiting_progress") << key;
        EXPECT_EQ(s.epoch, epoch) << key;
    }
    sql("UPDATE works SET title = '改名' WHERE id = " + std::to_string(other));
    EXPECT_EQ(state(other_scope).state, "ready");
}

TEST_F(Rounds, StatusJsonKeepsItsMemberOrder) {
    const Json j = to_json(state(scope));
    // The dumped text is compared, so a reordered member fails as well as a changed value. A scope
    // without a run writes last_run as null.
    EXPECT_EQ(j.dump(), R"({"scope":")" + scope + R"(","state":"ready","pending":0,"last_run":null,"epoch":0})");
}

}  // namespace
}  // namespace qalo
