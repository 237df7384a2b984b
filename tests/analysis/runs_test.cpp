/*
 * Checks the stored run rows and the schedule commands without a model. Runs are inserted with
 * chosen ages and statuses and then read through the listing, which reports a stale running row as
 * failed and also repairs the stored row when the database can be written. The schedule tests save
 * through the command and compare what comes back, covering the stamps a caller cannot overwrite
 * and the accepted ranges. The last test pins the statistics of an empty database.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/analysis_fixture.hpp"
#include "analysis/persist_result.hpp"
#include "analysis/runs.hpp"
#include "db/connection.hpp"
#include "storage/paths.hpp"
#include "util/time.hpp"

// The run rows: the stale-run rule, the listing and the schedule's commands.
namespace qalo {
namespace {

// Gives two views of a run: listed() goes through the command and so applies the stale-run rule,
// while stored_status() reads the column as it stands. Comparing them tells a reported failure
// from a written one.
struct RunsFixture : testing::AnalysisFixture {
    // A run of another device, carried here by folder sync with its status.
    void from_other_device(std::int64_t run) {
        // What marks the run as foreign is the device id in the field version of `status`, which
        // names another device. The row key is the run id as text.
        insert("INSERT INTO sync_row_versions (table_name, row_key, row_json, field_versions_json, edited_at_ms, "
               "device_id, seq) VALUES ('analysis_runs', ?1, '{}', '{\"status\":{\"device_id\":\"other\"}}', 1, "
               "'other', 1)",
               {std::to_string(run)});
    }

    Json listed(std::int64_t id) {
        for (const Json& row : ok("list_analysis_runs", {{"limit", 200}})) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }

    std::string stored_status(std::int64_t id) {
        return db([&](Connection& c) {
            // A missing row reads as an empty string, which equals none of the expected statuses.
            return c.query_text("SELECT status FROM analysis_runs WHERE id=?1", id).value_or("");
        });
    }
};

// Interrupted only after the round hold, when another run may take its scopes, and
// only by the device whose run it is.
TEST(AnalysisRuns, ARunIsInterruptedOnlyAfterTheRoundHoldAndOnlyHere) {
    RunsFixture f;
    const std::int64_t now = unix_now();
    struct Case {
        std::int64_t age;
        bool other_device;
        const char* status;
    };
    // The hold is 1800 seconds, tested one second to either side. 601 shows that ten minutes is
    // not enough, and the last case is as old as the first but belongs to another device.
    const std::vector<Case> cases = {
        {1801, false, "failed"},
        {1799, false, "running"},
        {601, false, "running"},
        {1801, true, "running"},
    };
    std::vector<std::int64_t> ids;
    // All the runs are inserted before the first listing, so one call meets stale, recent and
    // foreign rows together.
    for (const Case& c : cases) {
        ids.push_back(f.add_run("running", now - c.age));
        if (c.other_device) f.from_other_device(ids.back());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].age);
        const Json row = f.listed(ids[i]);
        EXPECT_EQ(row["status"], cases[i].status);
        // Checked after the listing on purpose: reading the list is what writes the repair.
        EXPECT_EQ(f.stored_status(ids[i]), cases[i].status);
        if (row["status"] == "failed") {
            EXPECT_EQ(row["error_code"], "interrupted");
            EXPECT_EQ(row["error_message"], "应用中断或旧版本未执行该分析");
            EXPECT_TRUE(row["finished_at"].is_number_integer());
        }
    }

    // A late writer cannot overturn the end the rule gave it.
    EXPECT_FALSE(f.db([&](Connection& c) {
        // The row has already ended, so the update answers false and its summary is not stored
        // either.
        return update_analysis_run_status(c, ids[0], "completed", std::string("done"), std::nullopt, f.clock);
    }));
    EXPECT_EQ(f.stored_status(ids[0]), "failed");
    EXPECT_EQ(f.listed(ids[0])["summary"], nullptr);
}

TEST(AnalysisRuns, TheListDoesNotWaitForAnotherWriter) {
    RunsFixture f;
    const std::int64_t stale = f.add_run("running", unix_now() - 4000);
    {
        // BEGIN IMMEDIATE takes SQLite's write lock at once, from a second connection to the same
        // database. The listing must then answer without being able to write.
        Connection writer = open_database(database_path());
        writer.execute("BEGIN IMMEDIATE");
        writer.execute("UPDATE works SET title=title");
        // Read as interrupted while the repair cannot be written yet.
        EXPECT_EQ(f.listed(stale)["status"], "failed");
        EXPECT_EQ(f.stored_status(stale), "running");
        writer.execute("COMMIT");
    }
    // Called for its effect: with the lock released, this listing writes the repair that the one
    // above could only report.
    f.listed(stale);
    EXPECT_EQ(f.stored_status(stale), "failed");
}

TEST(AnalysisRuns, TheListKeepsItsLimitWithinBounds) {
    RunsFixture f;
    f.db([](Connection& c) {
        // 250 rows exceed the largest page of 200. Ids and start times both rise with i, so the
        // newest run is id 250.
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) INSERT INTO analysis_runs "
                  "(trigger, status, started_at, created_at) SELECT 'manual', 'completed', i, i FROM n");
    });
    struct Case {
        Json args;
        std::size_t size;
    };
    // No limit gives 50, 0 is raised to 1 and 1000 is lowered to 200.
    for (const Case& c : std::vector<Case>{{Json::object(), 50}, {{{"limit", 0}}, 1}, {{{"limit", 1000}}, 200}}) {
        const Json rows = f.ok("list_analysis_runs", c.args);
        EXPECT_EQ(rows.size(), c.size) << c.args.dump();
        EXPECT_EQ(rows[0]["id"], 250);
    }
    EXPECT_EQ(f.ok("list_analysis_runs", {{"limit", 1}})[0]["brief_id"], nullptr);
}

TEST(AnalysisSchedule, SavingKeepsTheStampsTheSchedulerWrote) {
    RunsFixture f;
    f.db([](Connection& c) {
        c.execute("UPDATE analysis_schedule_state SET last_interval_run_at=1700000000, "
                  "last_daily_local_date='2026-12-15' WHERE id=1");
    });
    Json schedule = f.ok("get_analysis_schedule");
    schedule["interval_minutes"] = 60;
    schedule["daily_hour"] = 7;
    schedule["last_interval_run_at"] = nullptr;  // read before the scheduler stamped
    // One stamp is null and the other absent; neither may clear the stored value or cause a
    // refusal.
    schedule.erase("last_daily_local_date");
    schedule["extra"] = true;
    const Json stored = f.ok("save_analysis_schedule", {{"schedule", schedule}});
    EXPECT_EQ(stored["interval_minutes"], 60);
    EXPECT_EQ(stored["daily_hour"], 7);
    EXPECT_EQ(stored["last_interval_run_at"], 1700000000);
    EXPECT_EQ(stored["last_daily_local_date"], "2026-12-15");
    EXPECT_EQ(stored, f.ok("get_analysis_schedule"));
}

TEST(AnalysisSchedule, OutOfRangeOrIncompleteSchedulesAreRefused) {
    RunsFixture f;
    const Json base = f.ok("get_analysis_schedule");
    struct Case {
        const char* key;
        Json value;
        bool accepted;
    };
    // The accepted ends are 30 and 1440 minutes, hours 0 and 23, and minute 59; the refused values
    // lie one step outside.
    const std::vector<Case> cases = {
        {"interval_minutes", 29, false}, {"interval_minutes", 1441, false}, {"daily_hour", 24, false},
        {"daily_hour", -1, false},       {"daily_minute", 60, false},       {"interval_minutes", 30, true},
        {"interval_minutes", 1440, true}, {"daily_hour", 0, true},          {"daily_hour", 23, true},
        {"daily_minute", 59, true},
    };
    for (const Case& c : cases) {
        // Each case starts from the valid schedule, so the changed field alone decides the
        // outcome.
        Json schedule = base;
        schedule[c.key] = c.value;
        const Json reply = f.invoke("save_analysis_schedule", {{"schedule", schedule}});
        if (c.accepted) {
            EXPECT_EQ(reply["ok"][c.key], c.value) << c.key;
        } else {
            EXPECT_EQ(reply["error"], "invalid schedule") << c.key << c.value;
        }
    }
    Json incomplete = base;
    // A missing updated_at is refused as a malformed argument, with another message than a value
    // out of range.
    incomplete.erase("updated_at");
    EXPECT_NE(f.error("save_analysis_schedule", {{"schedule", incomplete}}).find("invalid args `schedule`"),
              std::string::npos);
}

TEST(AnalysisEfficiency, AFreshDatabaseCountsNothing) {
    RunsFixture f;
    // Compared as text, so the order of the members is pinned along with their values.
    EXPECT_EQ(f.ok("get_ai_efficiency_stats").dump(),
              R"({"reused_checks":0,"input_chars_saved":0,"last_checked_at":null})");
}

}  // namespace
}  // namespace qalo
