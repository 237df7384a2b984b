/*
 * Exercises the cache storage code against a real database and real files: the usage it reports,
 * how its settings are parsed, how a cleanup plan is built and later run by id, and how old
 * history is compacted. The fixture's helpers write a cache file, its row and a document row
 * pointing at it, so a test can make the three disagree between planning and running. Time comes
 * from a manual clock, which can be stepped up to and past a plan's expiry. The last test runs
 * both long passes beside a second connection that keeps writing from its own thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/storage_cleanup.hpp"
#include "backup/storage_usage.hpp"
#include "backup_fixture.hpp"
#include "db/error.hpp"
#include "db/settings.hpp"
#include "storage/paths.hpp"
#include "support/manual_clock.hpp"
#include "util/coded_error.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;

// Another connection that writes in a loop, as a user's edit would while a long pass
// runs, and notes what it saw of the pass between its writes.
class ConcurrentWriter {
public:
    // `observe` runs inside each write transaction; `busy_ms` is the writer's busy timeout.
    ConcurrentWriter(std::function<std::int64_t(Connection&)> observe, int busy_ms)
        : thread_([this, observe = std::move(observe), busy_ms](std::stop_token stop) {
              // The thread opens its own connection, so it competes for the database lock as a
              // separate client would.
              Connection c = open_database(database_path());
              c.set_busy_timeout_ms(busy_ms);
              while (!stop.stop_requested()) {
                  const auto start = std::chrono::steady_clock::now();
                  try {
                      // Taking the write lock up front puts the wait for the pass here, bounded by
                      // the busy timeout. A DbError from this or a later step becomes an entry in
                      // `failures_`, and the loop goes on.
                      WriteTransaction t = begin_immediate(c);
                      // The upsert reuses the one 'probe' row, so the table does not grow with the
                      // number of rounds.
                      c.execute("INSERT INTO app_settings(key,value,updated_at) VALUES('probe',?1,1) "
                                "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                                std::to_string(++writes_));
                      // Read while this transaction holds the write lock, so the value is a
                      // committed state of the pass and not the middle of one of its transactions.
                      seen_.push_back(observe(c));
                      commit_transaction(t);
                  } catch (const DbError& error) {
                      failures_.push_back(error.what());
                  }
                  longest_ = std::max(longest_, std::chrono::steady_clock::now() - start);
                  // The transaction has ended by now, so the pass can take the lock during this
                  // pause.
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}

    // Lets the current round finish, then joins. The loop fills the vectors without a lock, so the
    // join is what makes them readable from the test thread. Call it once: joining again throws.
    void stop() {
        thread_.request_stop();
        thread_.join();
    }

    // After stop():
    const std::vector<std::string>& failures() const { return failures_; }
    std::chrono::milliseconds longest() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_); }
    // How many of the observed values lay strictly between `before` and `after`.
    std::size_t seen_between(std::int64_t before, std::int64_t after) const {
        // Both ends are left out. With 100000 and 0, a count of 60000 is included, while 100000
        // (nothing removed yet), 0 (all removed) and the -1 of an empty query are not.
        return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](std::int64_t v) {
            return std::min(before, after) < v && v < std::max(before, after);
        }));
    }

private:
    int writes_ = 0;
    std::vector<std::int64_t> seen_;
    std::vector<std::string> failures_;
    std::chrono::steady_clock::duration longest_{};
    // Declared last because the thread starts at once and uses the members above, which must
    // already exist. For the same reason it is the first to be destroyed, which joins it.
    std::jthread thread_;
};

class StorageTest : public ::testing::Test {
protected:
    StorageTest() {
        // The database file needs its directory first. `db` is an optional so that the connection
        // can be opened after this step.
        fs::create_directories(data_dir_from(app_data_base()));
        db.emplace(open_database(database_path()));
        fs::create_directories(cache_root());
    }

    // A cache file on disk and its row.
    void cached(const std::string& relative, const std::string& category, std::int64_t recorded,
                std::int64_t accessed, bool with_file = true, bool rebuildable = true) {
        if (with_file) {
            fs::create_directories((cache_root() / relative).parent_path());
            // A negative recorded size cannot be a length, so such a file gets 3 bytes; otherwise
            // the file is as long as its row says.
            testing::write_whole(cache_root() / relative, std::string(static_cast<std::size_t>(recorded < 0 ? 3 : recorded), 'x'));
        }
        db->execute("INSERT INTO cache_entries(category,relative_path,size_bytes,rebuildable,created_at,last_accessed_at) "
                    "VALUES(?1,?2,?3,?4,?5,?5)",
                    category, relative, recorded, rebuildable ? 1 : 0, accessed);
    }

    // A document of a registered folder whose cached text is `relative`.
    void document(const std::string& relative) {
        // The folder's row is inserted on the first call and its id reused, so the documents of
        // one test share a workspace.
        if (!workspace) {
            fs::create_directories(env.dir.path() / "folder");
            db->execute("INSERT INTO workspaces(name,root_path,created_at,updated_at) VALUES('w',?1,1,1)",
                        (env.dir.path() / "folder").string());
            workspace = db->last_insert_rowid();
        }
        // The same string serves as path, relative path and cache path, so a test can look a
        // document up by its cache file's name.
        db->execute("INSERT INTO document_index(workspace_id,path,relative_path,size,modified_at,extract_status,"
                    "cache_rel_path) VALUES(?1,?2,?2,1,1,'ready',?2)",
                    *workspace, relative);
    }
    // Counts the documents sent back for extraction, with the cache path cleared and the status
    // pending again. The -1 for an empty query cannot match an expected count.
    std::int64_t documents_reset() {
        return db->query_int("SELECT COUNT(*) FROM document_index WHERE cache_rel_path IS NULL AND "
                             "extract_status='pending'")
            .value_or(-1);
    }

    // Members are built in this order, so `env` is ready before the constructor body asks for
    // paths, and the connection closes before `env` is torn down.
    testing::TestEnvironment env;
    std::optional<Connection> db;
    std::optional<std::int64_t> workspace;
    // Late enough that 100 days earlier, 10000000 - 8640000 = 1360000, is still a positive time.
    testing::ManualClock clock{10'000'000};
};

TEST_F(StorageTest, UsageCountsFilesOrRecordedSizesByCategory) {
    StorageUsage empty = read_storage_usage(*db);
    EXPECT_TRUE(empty.categories.empty());
    EXPECT_GT(empty.database_bytes, 0u);
    EXPECT_EQ(empty.cache_limit_bytes, 2147483648ull);

    cached("extracted/a.txt", "extracted", 999, 1);   // the file holds 999 bytes
    cached("extracted/gone.txt", "extracted", 40, 2, false);
    cached("cognition/c.json", "cognition", 10, 3);
    // With no file, the recorded -5 adds 0 bytes, but the row is still counted: Temp ends up with
    // 7 bytes in 2 entries.
    cached("temp/neg", "Temp", -5, 4, false);
    cached("temp/kept", "Temp", 7, 5, true, false);
    const StorageUsage usage = read_storage_usage(*db);
    ASSERT_EQ(usage.categories.size(), 3u);
    // Categories come in byte order, capitals first. The last one adds 999 and the recorded 40 of
    // the missing file to 1039, and 7 + 10 + 1039 gives the total of 1056.
    EXPECT_EQ(usage.categories[0].category, "Temp");
    EXPECT_EQ(usage.categories[0].bytes, 7u);
    EXPECT_EQ(usage.categories[0].count, 2u);
    EXPECT_EQ(usage.categories[1].category, "cognition");
    EXPECT_EQ(usage.categories[2].bytes, 1039u);
    EXPECT_EQ(usage.cache_bytes, 1056u);
}

TEST_F(StorageTest, PolicySettingsFallBackOnAnythingButPlainDecimals) {
    const struct {
        std::optional<std::string> text;
        std::optional<std::uint64_t> percent;
        std::optional<std::int64_t> signed_value;
    } cases[] = {
        {"150", 150, 150}, {"+70", 70, 70}, {"300", std::nullopt, 300}, {"-1", std::nullopt, -1},
        {"2 GB", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt},
        {"+-3", std::nullopt, std::nullopt}, {"-30", std::nullopt, -30},
    };
    // The second argument is the largest value allowed: 300 is over 255 and gives nothing, while
    // the signed parser takes it. A minus is refused for the unsigned value, not wrapped to a
    // large number.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned_setting(c.text, 255), c.percent) << c.text.value_or("null");
        EXPECT_EQ(parse_signed_setting(c.text), c.signed_value) << c.text.value_or("null");
    }
    // 150 is within the bound and is reported as stored, although it is above 100. "2 GB" is not a
    // plain decimal, so the limit falls back to its default.
    set_app_setting(*db, "cache_high_water_percent", "150");
    set_app_setting(*db, "cache_limit_bytes", "2 GB");
    const StorageUsage usage = read_storage_usage(*db);
    EXPECT_EQ(usage.high_water_percent, 150u);
    EXPECT_EQ(usage.cache_limit_bytes, 2147483648ull);
    EXPECT_EQ(to_json(usage)["last_cleanup_at"], nullptr);
}

TEST_F(StorageTest, CleanupDeletesPlannedFilesAndSkipsWhatChanged) {
    cached("extracted/old.txt", "extracted", 5, 1);
    cached("extracted/missing.txt", "extracted", 6, 2);
    cached("temp/dir", "temp", 7, 3);
    cached("temp/kept.txt", "temp", 8, 4, true, false);  // not rebuildable
    cached("mine/other.txt", "mine", 9, 5);             // not a default category
    document("extracted/old.txt");
    document("extracted/missing.txt");

    // An empty category list selects the default ones. The three candidates add up to 5 + 6 + 7 =
    // 18 bytes.
    const CleanupPlan plan = build_cleanup_plan(*db, {}, clock);
    ASSERT_EQ(plan.candidates.size(), 3u);
    EXPECT_EQ(plan.candidates[0].relative_path, "extracted/old.txt");
    EXPECT_EQ(plan.estimated_bytes, 18u);
    EXPECT_EQ(to_json(plan)["protected_counts"].size(), 10u);
    // Category names match by exact case: the rows say "temp", so "Temp" finds none.
    EXPECT_EQ(build_cleanup_plan(*db, {"Temp"}, clock).candidates.size(), 0u);

    // After planning, one file vanishes and another gives way to a directory of the same name.
    // Both must count as skipped, not as failed.
    fs::remove(cache_root() / "extracted/missing.txt");
    fs::remove(cache_root() / "temp/dir");
    fs::create_directories(cache_root() / "temp/dir");
    // A plan still runs when exactly its lifetime has passed; the one second added further down
    // makes it expire.
    clock.advance(cleanup_plan_seconds);
    const CleanupResult first = execute_cleanup_plan(*db, plan.plan_id, clock);
    EXPECT_EQ(first.deleted, 1u);
    EXPECT_EQ(first.skipped, 2u);
    EXPECT_EQ(first.failed, 0u);
    EXPECT_FALSE(fs::exists(cache_root() / "extracted/old.txt"));
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM cache_entries WHERE relative_path='extracted/old.txt'"), 0);
    // A skipped entry keeps its row and its document stays ready; only the document of the deleted
    // file is reset.
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM cache_entries WHERE relative_path='extracted/missing.txt'"), 1);
    EXPECT_EQ(documents_reset(), 1);
    EXPECT_EQ(db->query_text("SELECT extract_status FROM document_index WHERE path='extracted/missing.txt'"), "ready");
    EXPECT_EQ(db->query_text("SELECT deleted_counts_json FROM storage_cleanup_runs"),
              R"({"deleted":1,"failed":0,"skipped":2})");

    // Running a plan does not use it up. The file deleted by the first run is now gone as well, so
    // all three candidates are skipped.
    const CleanupResult again = execute_cleanup_plan(*db, plan.plan_id, clock);
    EXPECT_EQ(again.deleted, 0u);
    EXPECT_EQ(again.skipped, 3u);

    clock.advance(1);
    try {
        execute_cleanup_plan(*db, plan.plan_id, clock);
        ADD_FAILURE() << "an expired plan ran";
    } catch (const Refusal& error) {
        EXPECT_EQ(error.message(), "清理计划不存在或已过期");
    }
}

TEST_F(StorageTest, CleanupHistoryKeepsTheNewestFifty) {
    const CleanupPlan plan = build_cleanup_plan(*db, {}, clock);
    // The plan has no candidates, yet each run is recorded. The clock stands still, so time cannot
    // tell the 51 runs apart; with id 1 dropped, the ids start at 2.
    for (int i = 0; i < 51; ++i) execute_cleanup_plan(*db, plan.plan_id, clock);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM storage_cleanup_runs"), 50);
    EXPECT_EQ(db->query_int("SELECT MIN(id) FROM storage_cleanup_runs"), 2);
}

TEST_F(StorageTest, CompactionKeepsReviewedProposalsAndRecentHistory) {
    const std::int64_t now = clock.now();
    // The two times lie on either side of the retention limit, at 31 and 29 days.
    const std::int64_t old = now - 31 * 86400;
    const std::int64_t recent = now - 29 * 86400;
    int key = 0;
    const auto proposal = [&](const std::string& status, std::optional<std::int64_t> decided) {
        db->execute("INSERT INTO ai_proposals(kind,operation,dedupe_key,title,payload_json,status,created_at,updated_at,decided_at) "
                    "VALUES('k','op',?3,'t','{}',?1,1,1,?2)",
                    status, decided, "d" + std::to_string(++key));
        return db->last_insert_rowid();
    };
    proposal("rejected", old);
    const std::int64_t reviewed = proposal("rejected", old);
    db->execute("INSERT INTO review_decisions(proposal_id,reason_code,created_at) VALUES(?1,'no',1)", reviewed);
    proposal("superseded", recent);
    proposal("rejected", std::nullopt);
    proposal("pending", old);

    // Only the first of the five goes: it is rejected, old and unreviewed. The others stay for
    // their review, their recent decision, their missing decision time or their pending status.
    compact_storage_history(*db, clock);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM ai_proposals"), 4);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM ai_proposals WHERE id=?1", reviewed), 1);
}

// Both long passes let a waiting writer in between their own write transactions: the
// writer's busy timeout (1 s: no storage task holds the lock longer) is far below what
// either pass takes in all.
TEST_F(StorageTest, LongPassesLetAnotherWriterInBetweenTheirTransactions) {
    constexpr int events = 100000;
    constexpr int proposals = 40000;  // decided long ago, all to go
    const std::int64_t old = clock.now() - 100 * 86400;
    {
        // One transaction spares a commit for each of the 140000 inserts. It ends before the
        // writer starts, which would otherwise have to wait for it.
        WriteTransaction t = begin_immediate(*db);
        for (int i = 0; i < events; ++i) {
            db->execute("INSERT INTO activity_events(timestamp,event_type,display_text) VALUES(?1,?2,'x')",
                        old + i % 5000, i % 2 == 0 ? "file_opened" : "task_done");
        }
        for (int i = 0; i < proposals; ++i) {
            db->execute("INSERT INTO ai_proposals(kind,operation,dedupe_key,title,payload_json,status,created_at,"
                        "updated_at,decided_at) VALUES('k','op',?1,'t','{}','rejected',1,1,?2)",
                        "old" + std::to_string(i), old);
        }
        commit_transaction(t);
    }
    ConcurrentWriter compaction_writer(
        [&](Connection& c) {
            return c.query_int("SELECT COUNT(*) FROM activity_events").value_or(-1);
        },
        1000);
    compact_storage_history(*db, clock);
    // Stopping here also keeps this writer from waiting on the second bulk insert below.
    compaction_writer.stop();
    EXPECT_THAT(compaction_writer.failures(), ::testing::IsEmpty());
    EXPECT_GE(compaction_writer.seen_between(events, 0), 5u) << "the writer waited for the whole compaction";
    // The counts must add up to 100000 although the events were removed in several transactions:
    // none lost, none counted twice.
    EXPECT_EQ(db->query_int("SELECT SUM(event_count) FROM daily_activity_rollups"), events);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM ai_proposals"), 0);

    constexpr int files = 3000;
    {
        WriteTransaction t = begin_immediate(*db);
        for (int i = 0; i < files; ++i) {
            // The helpers use the same connection, so their inserts belong to the open
            // transaction.
            cached(fmt::format("extracted/{:05}.txt", i), "extracted", 10, i);
            document(fmt::format("extracted/{:05}.txt", i));
        }
        commit_transaction(t);
    }
    const CleanupPlan plan = build_cleanup_plan(*db, {}, clock);
    ConcurrentWriter cleanup_writer(
        [](Connection& c) { return c.query_int("SELECT COUNT(*) FROM cache_entries").value_or(-1); }, 1000);
    const CleanupResult result = execute_cleanup_plan(*db, plan.plan_id, clock);
    cleanup_writer.stop();
    EXPECT_THAT(cleanup_writer.failures(), ::testing::IsEmpty());
    EXPECT_EQ(result.deleted, static_cast<std::uint64_t>(files));
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM cache_entries"), 0);
    EXPECT_EQ(documents_reset(), files);
}

}  // namespace
}  // namespace qalo::backup
