#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection.hpp"
#include "qa/corpus_tokens.hpp"
#include "qa/index_counts.hpp"
#include "search/text_index.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/cores.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

constexpr std::string_view index = "activity_text_search";
constexpr std::int64_t cap = 512;

// Words laid out so that pairs of them meet every way a walk can settle: at the cap,
// apart over every row, a side ending early, a sparse side spread over a dense one (left
// to the index part way), a side of no rows. Rowids 37 apart, so that the walk's
// windows widen many times over them.
void lay_out_words(Connection& db) {
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) INSERT INTO activity_events "
        "(id, timestamp, event_type, display_text) SELECT i * 37, i, 'note', "
        "iif(i%10<>0, '长颈鹿 ', '') || iif(i%200=5, '斑马线 ', '') || iif(i%3=0, '企鹅群 ', '') || "
        "iif(i%3=1, '海豚湾 ', '') || iif(i<=300, '熊猫馆 ', '') || 'x' FROM n");
}

// Rows far past the others, which the walk's windows step over.
void add_far_rows(Connection& db) {
    for (const std::int64_t id : {std::int64_t{1'000'000'000'000}, std::int64_t{4'000'000'000'000'000'000}}) {
        db.execute("INSERT INTO activity_events (id, timestamp, event_type, display_text) VALUES (?, 1, 'note', ?)", id,
                   "企鹅群 海豚湾 斑马线");
    }
}

std::vector<ListPair> pairs_of(const std::vector<std::string>& lists) {
    const auto side = [&](std::uint32_t bits) {
        std::vector<std::string> matches;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            if (bits >> i & 1) matches.push_back(lists[i]);
        }
        return any_of_matches(matches);
    };
    std::vector<ListPair> pairs;
    for (const auto& [first, second] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0b000001, 0b000010},   // sparse over dense
             {0b000100, 0b001000},   // apart
             {0b000100, 0b010000},   // a side that ends early
             {0b001100, 0b000001},   // at the cap
             {0b000100, 0b100000},   // a side of no rows
             {0b001000, 0b010010}}) {  // a side of two lists
        pairs.push_back({first, second, all_of_matches({side(first), side(second)})});
    }
    return pairs;
}

// Each pair counted from the lists equals the index's own count of its MATCH text and
// stays what it was when counted. Inside a transaction (here with rows far apart) the
// other connections would not see what it wrote: the connection itself counts.
TEST(IndexCounts, PairsCountedFromTheirListsCountWhatTheIndexCounts) {
    for (const bool in_transaction : {false, true}) {
        if (!in_transaction && usable_cores() < 2) continue;  // nothing side by side
        SCOPED_TRACE(in_transaction ? "inside a transaction" : "side by side");
        testing::TestEnvironment env;
        Connection db = open_database(database_path());
        lay_out_words(db);
        if (in_transaction) {
            db.execute("BEGIN");
            add_far_rows(db);
        }
        std::vector<std::string> lists;
        for (const std::string_view word : {"长颈鹿", "斑马线", "企鹅群", "海豚湾", "熊猫馆", "xyzzy"}) {
            const auto match = substring_index_match(db, index, word);
            ASSERT_TRUE(match && !match->empty()) << word;
            lists.push_back(*match);
        }
        const std::vector<ListPair> pairs = pairs_of(lists);

        IndexCounts counts(db, index, cap);
        EXPECT_EQ(counts.workers() == 1, in_transaction);
        counts.count_pairs(lists, pairs);
        std::vector<std::int64_t> expected;
        for (const ListPair& pair : pairs) expected.push_back(index_rows_up_to(db, index, pair.match, cap));
        EXPECT_EQ(expected, (std::vector<std::int64_t>{100, in_transaction ? 2 : 0, 100, 512, 0, in_transaction ? 134 : 132}));

        if (!in_transaction) {
            db.execute("INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (1, 'note', ?)",
                       "企鹅群 海豚湾 斑马线 熊猫馆 长颈鹿");
        }
        for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(counts.rows(pairs[i].match), expected[i]) << i;
        if (in_transaction) db.execute("COMMIT");
    }
}

}  // namespace
}  // namespace qalo
