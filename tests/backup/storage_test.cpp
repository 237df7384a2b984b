#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/storage_cleanup.hpp"
#include "backup/storage_usage.hpp"
#include "backup_fixture.hpp"
#include "db/error.hpp"
#include "db/settings.hpp"
#include "storage/paths.hpp"
#include "support/manual_clock.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
protected:
    StorageTest() {
        fs::create_directories(data_dir_from(app_data_base()));
        db.emplace(open_database(database_path()));
        fs::create_directories(cache_root());
    }

    // A cache file on disk and its row.
    void cached(const std::string& relative, const std::string& category, std::int64_t recorded,
                std::int64_t accessed, bool with_file = true, bool rebuildable = true) {
        if (with_file) {
            fs::create_directories((cache_root() / relative).parent_path());
            testing::write_whole(cache_root() / relative, std::string(static_cast<std::size_t>(recorded < 0 ? 3 : recorded), 'x'));
        }
        db->execute("INSERT INTO cache_entries(category,relative_path,size_bytes,rebuildable,created_at,last_accessed_at) "
                    "VALUES(?1,?2,?3,?4,?5,?5)",
                    category, relative, recorded, rebuildable ? 1 : 0, accessed);
    }

    testing::TestEnvironment env;
    std::optional<Connection> db;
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
    cached("temp/neg", "Temp", -5, 4, false);
    cached("temp/kept", "Temp", 7, 5, true, false);
    const StorageUsage usage = read_storage_usage(*db);
    ASSERT_EQ(usage.categories.size(), 3u);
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
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned_setting(c.text, 255), c.percent) << c.text.value_or("null");
        EXPECT_EQ(parse_signed_setting(c.text), c.signed_value) << c.text.value_or("null");
    }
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

    const CleanupPlan plan = build_cleanup_plan(*db, {}, clock);
    ASSERT_EQ(plan.candidates.size(), 3u);
    EXPECT_EQ(plan.candidates[0].relative_path, "extracted/old.txt");
    EXPECT_EQ(plan.estimated_bytes, 18u);
    EXPECT_EQ(to_json(plan)["protected_counts"].size(), 10u);
    EXPECT_EQ(build_cleanup_plan(*db, {"Temp"}, clock).candidates.size(), 0u);

    fs::remove(cache_root() / "extracted/missing.txt");
    fs::remove(cache_root() / "temp/dir");
    fs::create_directories(cache_root() / "temp/dir");
    clock.advance(cleanup_plan_seconds);
    const CleanupResult first = execute_cleanup_plan(*db, plan.plan_id, clock);
    EXPECT_EQ(first.deleted, 1u);
    EXPECT_EQ(first.skipped, 2u);
    EXPECT_EQ(first.failed, 0u);
    EXPECT_FALSE(fs::exists(cache_root() / "extracted/old.txt"));
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM cache_entries WHERE relative_path='extracted/old.txt'"), 0);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM cache_entries WHERE relative_path='extracted/missing.txt'"), 1);
    EXPECT_EQ(db->query_text("SELECT deleted_counts_json FROM storage_cleanup_runs"),
              R"({"deleted":1,"failed":0,"skipped":2})");

    const CleanupResult again = execute_cleanup_plan(*db, plan.plan_id, clock);
    EXPECT_EQ(again.deleted, 0u);
    EXPECT_EQ(again.skipped, 3u);

    clock.advance(1);
    try {
        execute_cleanup_plan(*db, plan.plan_id, clock);
        ADD_FAILURE() << "an expired plan ran";
    } catch (const DbError& error) {
        EXPECT_EQ(error.message(), "清理计划不存在或已过期");
    }
}

TEST_F(StorageTest, CleanupHistoryKeepsTheNewestFifty) {
    const CleanupPlan plan = build_cleanup_plan(*db, {}, clock);
    for (int i = 0; i < 51; ++i) execute_cleanup_plan(*db, plan.plan_id, clock);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM storage_cleanup_runs"), 50);
    EXPECT_EQ(db->query_int("SELECT MIN(id) FROM storage_cleanup_runs"), 2);
}

TEST_F(StorageTest, CompactionKeepsReviewedProposalsAndRecentHistory) {
    const std::int64_t now = clock.now();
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

    compact_storage_history(*db, clock);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM ai_proposals"), 4);
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM ai_proposals WHERE id=?1", reviewed), 1);
}

}  // namespace
}  // namespace qalo::backup
