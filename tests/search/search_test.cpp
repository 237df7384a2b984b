#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "search/global_search.hpp"
#include "works/works_fixture.hpp"

namespace qalo::testing {
namespace {

class SearchTest : public ::testing::Test, public WorksFixture {
public:
    Json search(const std::string& query) { return ok(invoke("search", {{"query", query}})); }
    static std::vector<std::string> titles(const Json& list, const char* key = "title") {
        std::vector<std::string> out;
        for (const Json& item : list) out.push_back(item[key]);
        return out;
    }
    std::int64_t file_ref(std::int64_t work_id, const std::string& path, std::optional<std::string> label,
                          bool pinned = false) {
        return insert("INSERT INTO work_file_refs (work_id, path, label, pinned, created_at) VALUES (?1, ?2, ?3, ?4, 1)",
                      work_id, path, label, pinned);
    }
    std::int64_t path_event(std::optional<std::int64_t> work_id, std::optional<std::string> path,
                            const std::string& text, std::int64_t timestamp) {
        return insert("INSERT INTO activity_events (timestamp, event_type, work_id, path, display_text) VALUES (?1, "
                      "'file.modified', ?2, ?3, ?4)",
                      timestamp, work_id, path, text);
    }
};

const std::vector<std::string> result_keys = {"works",    "files", "tasks",         "waiting",
                                              "calendar", "inbox", "resume_points", "activity"};

TEST_F(SearchTest, BlankQueryAnswersEmptyListsWithoutTheDatabase) {
    CommandFixture no_database(false);
    for (const char* query : {"  ", "\u3000\u3000", ""}) {
        for (CommandFixture* fixture : {static_cast<CommandFixture*>(this), &no_database}) {
            const Json result = ok(fixture->invoke("search", {{"query", query}}));
            std::vector<std::string> keys;
            for (const auto& [key, value] : result.items()) {
                keys.push_back(key);
                EXPECT_EQ(value, Json::array());
            }
            EXPECT_EQ(keys, result_keys);
        }
    }
    EXPECT_EQ(error_of(no_database.invoke("search", {{"query", "x"}})), "数据库未初始化");
}

TEST_F(SearchTest, MatchesTheQueryLiterally) {
    for (const char* title : {"50% done", "500 done", "a_b", "axb", "c\\d", "cd", "Mixed Case"}) task(std::nullopt, title);
    struct Case {
        std::string query;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {" 50% ", {"50% done"}},
        {"a_b", {"a_b"}},
        {"\\", {"c\\d"}},
        {"MIXED case", {"Mixed Case"}},
        {"%", {"50% done"}},
    };
    for (const Case& c : cases) EXPECT_EQ(titles(search(c.query)["tasks"]), c.found) << c.query;
    EXPECT_EQ(like_contains_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

TEST_F(SearchTest, EachKindKeepsEightInItsOrder) {
    // Open ones with the earliest due times, then open ones without, then done ones.
    for (int i = 0; i < 4; ++i) task(std::nullopt, "报告 done " + std::to_string(i), 100 + i);
    for (int i = 0; i < 3; ++i) task(std::nullopt, "报告 open " + std::to_string(i), 50 - i);
    for (int i = 0; i < 3; ++i) task(std::nullopt, "报告 undated " + std::to_string(i));
    db([](Connection& c) { c.execute("UPDATE tasks SET status='done' WHERE title LIKE '报告 done%'"); });
    const std::vector<std::string> found = titles(search("报告")["tasks"]);
    ASSERT_EQ(found.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 3),
              (std::vector<std::string>{"报告 open 2", "报告 open 1", "报告 open 0"}));
    EXPECT_TRUE(found[3].starts_with("报告 undated"));
    EXPECT_TRUE(found[6].starts_with("报告 done"));
    for (int i = 0; i < 10; ++i) event(i, "note", std::nullopt, std::nullopt, "报告事件");
    EXPECT_EQ(search("报告")["activity"].size(), 8u);
}

TEST_F(SearchTest, FileHitsMergeReferencesAndEventPaths) {
    const std::int64_t work_id = work("W");
    file_ref(work_id, "/docs/Plan.md", "计划");
    file_ref(work_id, "/docs/Plan.md", "again");
    path_event(work_id, "/docs/Plan.md", "edited", 5);          // already a reference
    path_event(std::nullopt, "/other/plan-b.txt", "edited", 4);  // lower case path, upper case query
    path_event(work_id, "/other/x.txt", "plan changed", 3);      // matches by text only
    path_event(work_id, std::nullopt, "plan without path", 2);
    const Json result = search("PLAN");
    EXPECT_EQ(result["files"], Json::parse(R"([
        {"path": "/docs/Plan.md", "label": "计划", "work_id": )" + std::to_string(work_id) + R"(},
        {"path": "/other/plan-b.txt", "label": null, "work_id": null}])"));
    EXPECT_EQ(result["activity"].size(), 4u);
}


// Older rows than the newest few thousand are found through the substring index; the
// LIKE still decides, so the index's wider case folding and its trigram test add nothing.
TEST_F(SearchTest, ActivityBehindTheNewestRowsMatchesAsLikeDoes) {
    const std::int64_t upper = path_event(std::nullopt, "/old/Report-Ä.txt", "edited", 10);
    const std::int64_t lower = path_event(std::nullopt, "/old/report-ä.txt", "edited", 11);
    const std::int64_t quoted = path_event(std::nullopt, std::nullopt, "say \"hi\" 50%_x", 12);
    const std::int64_t renamed = path_event(std::nullopt, std::nullopt, "to be renamed", 13);
    const std::int64_t deleted = path_event(std::nullopt, std::nullopt, "deleted zebra", 14);
    const std::int64_t meeting = path_event(std::nullopt, std::nullopt, "组会纪要", 15);
    db([&](Connection& c) {
        c.execute("UPDATE activity_events SET display_text = 'renamed zebra' WHERE id = ?1", renamed);
        c.execute("DELETE FROM activity_events WHERE id = ?1", deleted);
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4200) "
                  "INSERT INTO activity_events (timestamp, event_type, display_text) SELECT 1000 + i, 'note', "
                  "'filler ' || i FROM n");
    });
    const auto ids = [&](const std::string& query) {
        std::vector<std::int64_t> out;
        const Json result = search(query);
        for (const Json& event : result["activity"]) out.push_back(event["id"]);
        return out;
    };
    struct Case {
        std::string query;
        std::vector<std::int64_t> found;
    };
    const Case cases[] = {
        {"report", {lower, upper}},
        {"REPORT-ä", {lower}},
        {"\"hi\" 50%_", {quoted}},
        {"50%x", {}},
        {"zebra", {renamed}},
        {"be renamed", {}},
        {"组会", {meeting}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.found) << c.query;
    const std::vector<std::int64_t> newest = ids("filler");
    ASSERT_EQ(newest.size(), 8u);
    EXPECT_EQ(newest.front(), db([](Connection& c) { return *c.query_int("SELECT MAX(id) FROM activity_events"); }));

    // A missing piece of the index is rebuilt from the rows at the next open.
    std::int64_t unindexed = 0;
    db([&](Connection& c) {
        c.execute("DROP TRIGGER activity_search_insert");
        c.execute("INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (16, 'note', 'quagga')");
        unindexed = c.last_insert_rowid();
        run_migrations(c);
    });
    EXPECT_EQ(ids("quagga"), std::vector<std::int64_t>{unindexed});
    db([](Connection& c) {
        c.execute("DROP TABLE activity_search");
        run_migrations(c);
    });
    EXPECT_EQ(ids("report"), (std::vector<std::int64_t>{lower, upper}));
    EXPECT_EQ(ids("zebra"), std::vector<std::int64_t>{renamed});
}

}  // namespace
}  // namespace qalo::testing
