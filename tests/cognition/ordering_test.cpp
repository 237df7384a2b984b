/*
 * Sorts small hand-made lists in place and compares the resulting order with a literal one. The
 * lists start out of order, so each ranking rule has to move something, except in the stability
 * test, where nothing may move.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cognition/ordering.hpp"

namespace qalo {
namespace {

using Json = nlohmann::ordered_json;

// created100 leads because 100 beats 50: a missing updated_at falls back to created_at. The string
// "999" does not count as a time, so that entry ranks at zero along with the empty record.
TEST(OrderByRecordRecency, UpdatedThenCreatedThenZero) {
    std::vector<Json> entries = {
        Json{{"name", "none"}, {"record", Json::object()}},
        Json{{"name", "updated50"}, {"record", {{"updated_at", 50}}}},
        Json{{"name", "created100"}, {"record", {{"created_at", 100}}}},
        Json{{"name", "text"}, {"record", {{"updated_at", "999"}}}},
    };
    order_by_record_recency(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"created100", "updated50", "none", "text"}));
}

struct Entry {
    std::string relative_path;
    std::optional<std::string> summary;
    std::int64_t modified_at;
    std::optional<std::int64_t> last_extracted_at;
    std::optional<std::int64_t> last_accessed_at;
};

// The window is 100 to 200, so z-outside-hit.md, modified at 5, comes last although its summary
// matches. budget-plan.md wins by a path match despite its older 120. A summary then outranks the
// later extraction date of b-no-summary.md, and the path settles a-summary.md against c-same.md.
TEST(OrderDocumentEntries, WindowHitsThenSummaryDatesAndPath) {
    std::vector<Entry> entries = {
        {"z-outside-hit.md", "budget", 5, 9, 9},
        {"b-no-summary.md", std::nullopt, 150, 100, 0},
        {"a-summary.md", "notes", 150, 1, 0},
        {"budget-plan.md", std::nullopt, 120, std::nullopt, std::nullopt},
        {"c-same.md", "x", 150, 1, 0},
    };
    order_document_entries_fully(entries, "budget", 100, 200);
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.relative_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"budget-plan.md", "a-summary.md", "c-same.md", "b-no-summary.md",
                                               "z-outside-hit.md"}));
}

// Both entries lie in the window and the query is empty. The summary and extraction date of "a"
// would lift it in the full ordering, but here "b" must stay first.
TEST(OrderDocumentEntries, PartialOrderingKeepsTiesStable) {
    std::vector<Entry> entries = {{"b", std::nullopt, 150, 0, 0}, {"a", "s", 150, 9, 0}};
    order_document_entries(entries, "", 100, 200);
    EXPECT_EQ(entries[0].relative_path, "b");
}

}  // namespace
}  // namespace qalo
