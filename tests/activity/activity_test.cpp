/*
 * Exercises the activity log and its daily rollups against a real database reached through the
 * works fixture. Events are planted at chosen timestamps, then read back through the query
 * functions or folded by compaction into one row per local day, owner and event type. Compaction
 * moves data from activity_events to daily_activity_rollups, so the tests look at both tables:
 * what was folded must be gone from the first and counted in the second. Tests that compare whole
 * tables empty them first, because setting up fixture data can add rows of its own. Failures are
 * provoked with temporary triggers that abort the insert.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "activity/events.hpp"
#include "activity/rollups.hpp"
#include "works/works_fixture.hpp"

namespace qalo {
namespace {

using testing::WorksFixture;

// Keeps the order of the query result, so a comparison of ids checks the sorting as well as the
// filtering.
std::vector<std::int64_t> ids_of(const std::vector<ActivityEvent>& events) {
    std::vector<std::int64_t> ids;
    for (const ActivityEvent& e : events) ids.push_back(e.id);
    return ids;
}

TEST(ActivityLog, QueriesFilterInclusivelyAndListNewestFirst) {
    WorksFixture f;
    const auto w = f.work("W");
    // Runs after the work exists, so that the four events below are the only rows the queries can
    // find.
    f.db([](Connection& c) { c.execute("DELETE FROM activity_events"); });
    const auto a = f.event(100, "file.modified", w);
    const auto b = f.event(200, "workspace.baseline", std::nullopt);
    const auto c = f.event(200, "file.created", std::nullopt);
    const auto d = f.event(300, "task.created", w);
    // Gives a path to one event with a work and one without, which lets the path filter be tested
    // alone and combined with work_id.
    f.db([&](Connection& conn) { conn.execute("UPDATE activity_events SET path = '/p' WHERE id IN (?1, ?2)", a, c); });

    struct Case {
        ActivityQuery query;
        std::vector<std::int64_t> ids;
    };
    // b and c share timestamp 200, so the expected lists also fix the tie-break: the higher id
    // comes first. Both bounds are inclusive, which is why since = until = 200 yields {c, b} and
    // not an empty list. Filters combine with AND: work w matches {d, a}, path /p matches {c, a},
    // and both together leave a. A limit of 0 means no rows, not unlimited.
    const Case cases[] = {
        {{}, {d, c, b, a}},
        {{.since = 200}, {d, c, b}},
        {{.until = 200}, {c, b, a}},
        {{.since = 200, .until = 200}, {c, b}},
        {{.work_id = w}, {d, a}},
        {{.event_type = std::string("file.created")}, {c}},
        {{.path = std::string("/p")}, {c, a}},
        {{.work_id = w, .path = std::string("/p")}, {a}},
        {{.limit = 2}, {d, c}},
        {{.limit = 0}, {}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(ids_of(f.db([&](Connection& conn) { return query_activity_events(conn, k.query); })), k.ids);
    }
    // Only the two file events qualify; the baseline and the task event are left out. The absent
    // bounds leave the range open at both ends.
    EXPECT_EQ(ids_of(f.db([](Connection& conn) { return query_file_activity_in_range(conn, std::nullopt, std::nullopt, 10); })),
              (std::vector<std::int64_t>{c, a}));
    // A start of 150 drops a, at 100, and keeps c, at 200.
    EXPECT_EQ(ids_of(f.db([](Connection& conn) { return query_file_activity_in_range(conn, 150, std::nullopt, 10); })),
              (std::vector<std::int64_t>{c}));
    // The caller supplies the % wildcards. The matching word is in b's event type.
    EXPECT_EQ(ids_of(f.db([](Connection& conn) { return search_activity_events(conn, "%baseline%", 10); })),
              (std::vector<std::int64_t>{b}));
}

// Two inserts with the same dedupe key must give two rows, so the key is stored but does not
// suppress repeats. The second half covers record_activity, which reports a failed insert on
// stderr and lets its caller carry on.
TEST(ActivityLog, InsertIgnoresDedupeKeysAndRecordNeverFailsItsCaller) {
    WorksFixture f;
    ActivityFields insert;
    insert.event_type = "file.modified";
    insert.workspace_id = std::nullopt;
    insert.path = "/a";
    insert.display_text = "修改文件 /a";
    insert.metadata_json = "{\"x\":1}";
    insert.dedupe_key = "k";
    const auto first = f.db([&](Connection& c) { return insert_activity_event(c, insert); });
    const auto second = f.db([&](Connection& c) { return insert_activity_event(c, insert); });
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(second.metadata_json, "{\"x\":1}");
    EXPECT_EQ(second.dedupe_key, "k");
    // No timestamp was set in the fields, so the insert has to supply one.
    EXPECT_GT(second.timestamp, 0);

    // From here on each insert into activity_events on this connection aborts. The trigger stays
    // in place for the create_work call below, whose own activity record therefore cannot be
    // written either.
    f.db([](Connection& c) {
        c.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON activity_events BEGIN "
                        "SELECT RAISE(ABORT, 'disk full'); END;");
    });
    ::testing::internal::CaptureStderr();
    record_activity(f.state.db, "work.created", 1, "work", 1, "创建 Work x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[activity] failed to record work.created: sqlite error: disk full\n");
    // The command around it still succeeds.
    EXPECT_EQ(testing::ok(f.invoke("create_work", {{"title", "still"}}))["title"], "still");

    // With an empty connection there is nothing to write to, and record_activity returns without
    // throwing or logging.
    SharedConnection none;
    ::testing::internal::CaptureStderr();
    record_activity(none, "work.created", 1, "work", 1, "x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Unix seconds of a local wall-clock time.
std::int64_t local_time(int year, int month, int day, int hour, int minute) {
    // Value-initialised, so the seconds are 0 and no field reaches mktime unset.
    std::tm tm{};
    // tm counts years from 1900 and months from 0: March 2025 becomes tm_year 125 and tm_mon 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value makes mktime work out whether daylight saving applies on that date. A fixed
    // 0 or 1 could shift the result by an hour.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// Mirrors the columns that compaction derives. The row id and created_at are left out, so the
// defaulted equality ignores them; creation time is checked separately. The tests fill it by
// position, so the field order must match the SELECT in rollups.
struct Rollup {
    std::string date;
    std::optional<std::int64_t> workspace_id, work_id;
    std::string type;
    std::int64_t count, first_at, last_at;
    std::string sample;
    bool operator==(const Rollup&) const = default;
};

// Sorting by date, then type, then id gives a fixed row order, which lets tests compare the whole
// list or index into it.
std::vector<Rollup> rollups(WorksFixture& f) {
    return f.db([](Connection& c) {
        auto s = c.query("SELECT rollup_date, workspace_id, work_id, event_type, event_count, first_at, last_at, "
                         "sample_text FROM daily_activity_rollups ORDER BY rollup_date, event_type, id");
        std::vector<Rollup> out;
        while (s.step()) {
            out.push_back({s.get_text(0), s.get_opt_int(1), s.get_opt_int(2), s.get_text(3), s.get_int(4),
                           s.get_int(5), s.get_int(6), s.get_text(7)});
        }
        return out;
    });
}

TEST(ActivityRollup, FoldsOlderEventsPerLocalDayOwnerAndType) {
    WorksFixture f;
    f.db([](Connection& c) { c.execute("DELETE FROM activity_events"); });
    const auto w = f.work("W");
    f.db([](Connection& c) { c.execute("DELETE FROM activity_events"); });
    // One hour apart but on either side of local midnight, so the two times must land in different
    // rows. Grouping by UTC date would put them together in many time zones.
    const auto late = local_time(2025, 3, 9, 23, 30), early = local_time(2025, 3, 10, 0, 30);
    const std::string long_text(250, 'x');
    f.event(late, "file.modified", std::nullopt, std::nullopt, long_text);
    f.event(late + 60, "file.modified", std::nullopt, std::nullopt, long_text);
    f.event(early, "file.modified", std::nullopt);
    f.event(early, "task.created", w);
    const auto cutoff = early + 100;
    f.event(cutoff, "file.modified", std::nullopt);      // at the cutoff: stays
    f.event(cutoff - 1, "task.created", w);              // one second older: folded

    // Five of the six events are older than the cutoff: two late on the 9th, two at 00:30 on the
    // 10th, and the one a second before the cutoff. The comparison is strict, so the event exactly
    // at the cutoff remains.
    EXPECT_EQ(f.db([&](Connection& c) { return compact_activity_events(c, cutoff); }), 5);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events"), 1);
    // The 250-character text is cut to a sample of 200. The task row spans early to cutoff - 1
    // because it joins two events of the same day, work and type.
    EXPECT_EQ(rollups(f), (std::vector<Rollup>{
                              {"2025-03-09", std::nullopt, std::nullopt, "file.modified", 2, late, late + 60,
                               std::string(200, 'x')},
                              {"2025-03-10", std::nullopt, std::nullopt, "file.modified", 1, early, early, "text"},
                              {"2025-03-10", std::nullopt, w, "task.created", 2, early, cutoff - 1, "text"},
                          }));
    // Folded events were deleted, so a repeated run finds nothing and cannot count them twice.
    EXPECT_EQ(f.db([&](Connection& c) { return compact_activity_events(c, cutoff); }), 0);

    // A later batch of the same key adds to the row and keeps its creation time and sample.
    f.db([](Connection& c) { c.execute("UPDATE daily_activity_rollups SET created_at = 7"); });
    // Ten minutes before late is 23:20 on the same local day, so it joins the existing row: the
    // count goes from 2 to 3, first_at moves back and last_at stays.
    f.event(late - 600, "file.modified", std::nullopt, std::nullopt, "later batch");
    EXPECT_EQ(f.db([&](Connection& c) { return compact_activity_events(c, cutoff); }), 1);
    const auto after = rollups(f);
    EXPECT_EQ(after[0], (Rollup{"2025-03-09", std::nullopt, std::nullopt, "file.modified", 3, late - 600, late + 60,
                                std::string(200, 'x')}));
    EXPECT_EQ(after.size(), 3u);
    // All rows were set to 7 above. A row replaced during the merge would carry a new creation
    // time and make this 2.
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT created_at) FROM daily_activity_rollups"), 1);
}

TEST(ActivityRollup, BatchesGiveTheSameRowsAsOneRun) {
    const auto fill = [](WorksFixture& f) {
        f.db([](Connection& c) {
            c.execute("DELETE FROM activity_events");
            for (int i = 0; i < 40; ++i) {
                // Back-dated writers: times out of id order, some beyond the cutoff.
                c.execute("INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (?1, ?2, ?3)",
                          1700000000 + ((i * 7) % 40) * 43200, i % 3 == 0 ? "a" : "b", i % 2 == 0 ? "" : "s");
            }
        });
    };
    WorksFixture f;
    // Reads the rollups and then deletes them, so the second run starts from an empty table.
    // Calling it twice in a row would return an empty list the second time.
    const auto counts = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const Rollup& r : rollups(f)) out.emplace_back(r.date + r.type, r.count);
        f.db([](Connection& c) { c.execute("DELETE FROM daily_activity_rollups"); });
        return out;
    };
    fill(f);
    constexpr std::int64_t cutoff = 1700000000 + 30 * 43200;  // 30 of the 40 are older
    EXPECT_EQ(f.db([](Connection& c) { return compact_activity_events_batch(c, cutoff, 1000); }), 30);
    const auto whole = counts();
    fill(f);
    std::vector<std::int64_t> sizes;
    // A return of 0 ends the loop. Thirty events in batches of four give seven full batches and
    // one of 2, and a ninth call finds nothing left.
    while (const auto n = f.db([](Connection& c) { return compact_activity_events_batch(c, cutoff, 4); })) {
        sizes.push_back(n);
    }
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 4, 4, 4, 4, 4, 4, 2}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events"), 10);
    EXPECT_EQ(counts(), whole);
    // Guards against two empty results passing as equal.
    EXPECT_FALSE(whole.empty());
}

TEST(ActivityRollup, AFailingBatchChangesNothing) {
    WorksFixture f;
    f.event(10, "file.modified", std::nullopt);
    f.db([](Connection& c) {
        c.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON daily_activity_rollups BEGIN "
                        "SELECT RAISE(ABORT, 'busy'); END;");
    });
    // The rollup insert fails before the batch can complete. The checks after it show that the
    // event survives, no rollup row remains, and the connection is not left inside an open
    // transaction.
    EXPECT_THROW(f.db([](Connection& c) { return compact_activity_events(c, 100); }), DbError);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE timestamp = 10"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM daily_activity_rollups"), 0);
    EXPECT_FALSE(f.db([](Connection& c) { return c.in_transaction(); }));
}

TEST(ActivityRollup, DeletedWorkspaceRowsMergeLikeWorks) {
    WorksFixture f;
    const auto ws = f.workspace("/r");
    f.event(10, "file.modified", std::nullopt, ws);
    f.event(20, "file.modified", std::nullopt, std::nullopt);
    f.db([&](Connection& c) {
        compact_activity_events(c, 100);
        // After compaction there is one row for ws and one without a workspace. The merge is given
        // ws to find the rows to combine, so it must run before the UPDATE clears that id. Both
        // steps share one transaction, so neither takes effect alone.
        WriteTransaction t = begin_immediate(c);
        merge_rollups_of_deleted_owner(c, RollupOwner::Workspace, ws);
        c.execute("UPDATE daily_activity_rollups SET workspace_id = NULL WHERE workspace_id = ?1", ws);
        commit_transaction(t);
    });
    const auto rows = rollups(f);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 2);
    EXPECT_EQ(rows[0].first_at, 10);
    EXPECT_EQ(rows[0].last_at, 20);
}

}  // namespace
}  // namespace qalo
