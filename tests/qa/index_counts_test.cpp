#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "qa/index_counts.hpp"
#include "search/text_index.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

constexpr std::string_view index = "activity_text_search";

// Texts named on many rows (cut at the cap), on a few, on none, and two that share rows,
// counted ahead on connections of their own: each count is the connection's own, and
// stays what it was when counted.
TEST(IndexCounts, TextsCountedAheadCountWhatTheConnectionCounts) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core counts nothing side by side";
    testing::TestEnvironment env;
    Connection db = open_database(database_path());
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 3000) INSERT INTO activity_events "
        "(timestamp, event_type, display_text) SELECT i, 'note', CASE WHEN i%3=0 THEN '样本登记' WHEN i%500=1 THEN "
        "'斑马 样本' ELSE '随访记录' END FROM n");
    std::vector<std::string> matches;
    for (const std::string_view text : {"样本登记", "随访记录", "斑马", "样本", "xyzzy"}) {
        const auto match = substring_index_match(db, index, text);
        ASSERT_TRUE(match && !match->empty()) << text;
        matches.push_back(*match);
    }
    matches.push_back("(" + matches[2] + ") AND (" + matches[3] + ")");

    IndexCounts counts(db, index, 512);
    EXPECT_GT(counts.workers(), 1u);
    counts.count_ahead(matches);
    std::vector<std::int64_t> expected;
    for (const std::string& match : matches) expected.push_back(index_rows_up_to(db, index, match, 512));
    EXPECT_EQ(expected, (std::vector<std::int64_t>{512, 512, 4, 512, 0, 4}));

    db.execute("INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (1, 'note', '斑马 样本')");
    for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_EQ(counts.rows(matches[i]), expected[i]) << matches[i];
}

// Inside a transaction the others would not see its writes: counted one after another.
TEST(IndexCounts, ATransactionIsCountedOnItsOwnConnection) {
    testing::TestEnvironment env;
    Connection db = open_database(database_path());
    db.execute("BEGIN");
    db.execute("INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (1, 'note', '斑马')");
    IndexCounts counts(db, index, 512);
    EXPECT_EQ(counts.workers(), 1u);
    const auto match = substring_index_match(db, index, "斑马");
    ASSERT_TRUE(match);
    EXPECT_EQ(counts.rows(*match), 1);
    db.execute("COMMIT");
}

}  // namespace
}  // namespace qalo
