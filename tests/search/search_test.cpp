#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <regex>
#include <set>

#include "db/migrations.hpp"
#include "search/global_search.hpp"
#include "search/text_index.hpp"
#include "works/work_file_refs.hpp"
#include "util/utf8.hpp"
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

TEST_F(SearchTest, BoundsTheQueryLength) {
    task(std::nullopt, std::string(200, 'a'));
    // Characters count, not bytes; the blanks around a query are trimmed first.
    EXPECT_EQ(titles(search(" " + std::string(200, 'a') + " ")["tasks"]), std::vector<std::string>{std::string(200, 'a')});
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "中";
    EXPECT_EQ(search(chinese)["tasks"], Json::array());
    for (const std::string& query : {std::string(201, 'a'), chinese + "中", std::string(60000, 'x')}) {
        EXPECT_EQ(error_of(invoke("search", {{"query", query}})), search_query_too_long);
    }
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
        c.execute("DROP TRIGGER activity_text_search_insert");
        c.execute("INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (16, 'note', 'quagga')");
        unindexed = c.last_insert_rowid();
        run_migrations(c);
    });
    EXPECT_EQ(ids("quagga"), std::vector<std::int64_t>{unindexed});
    db([](Connection& c) {
        c.execute("DROP TABLE activity_text_search");
        run_migrations(c);
    });
    EXPECT_EQ(ids("report"), (std::vector<std::int64_t>{lower, upper}));
    EXPECT_EQ(ids("zebra"), std::vector<std::int64_t>{renamed});
}

}  // namespace
}  // namespace qalo::testing

namespace qalo::testing {
namespace {

template <typename Rows>
std::vector<std::int64_t> ids_of(const Rows& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

// Every piece of one to seven characters of the fixture's texts, in both ASCII cases,
// and pieces that occur nowhere: each leg gives the same rows in the same order through
// its index as by reading every row.
TEST_F(SearchTest, TheIndexesGiveWhatReadingEveryRowGives) {
    const std::vector<std::string> texts = {
        "斑马队列入组", "斑马", "马", "Ab", "aB", "Report-Ä.txt", "report-ä.txt", "50%_x", "a\\b", "say \"hi\"",
        "line1\nline2", "x", "组会纪要", "末尾斑马", "ÄÖ", "İstanbul", "😀ok", "\u3000空格", "tab\tend", "ab ab ab"};
    const std::int64_t w = work("斑马项目");
    std::int64_t renamed = 0, deleted = 0;
    db([&](Connection& c) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string& t = texts[i];
            const std::string& other = texts[(i * 7 + 3) % texts.size()];
            const auto due = i % 3 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i % 4);
            c.execute("INSERT INTO works (title, summary, status, created_at, updated_at) VALUES (?1, ?2, 'active', 1, ?3)",
                      other, i % 2 ? std::optional<std::string>(t) : std::nullopt, static_cast<std::int64_t>(i % 3));
            c.execute("INSERT INTO tasks (work_id, title, notes, status, due_at, created_at, updated_at) VALUES "
                      "(?1, ?2, ?3, ?4, ?5, 1, 1)",
                      w, t, i % 2 ? std::optional<std::string>(other) : std::nullopt, i % 5 ? "next" : "done", due);
            c.execute("INSERT INTO waiting_items (work_id, title, waiting_for, notes, status, follow_up_at, started_at, "
                      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1, 1)",
                      w, other, t, i % 3 ? std::optional<std::string>(t) : std::nullopt, i % 4 ? "waiting" : "resolved",
                      due);
            c.execute("INSERT INTO calendar_events (work_id, title, location, notes, start_at, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, 1, 1)",
                      w, i % 2 ? t : other, i % 2 ? std::optional<std::string>(other) : std::optional<std::string>(t),
                      std::optional<std::string>(), static_cast<std::int64_t>(i % 4));
            c.execute("INSERT INTO inbox_items (content, created_at, processed_at) VALUES (?1, ?2, ?3)", t,
                      static_cast<std::int64_t>(i % 3), i % 2 ? std::optional<std::int64_t>(5) : std::nullopt);
            c.execute("INSERT INTO resume_points (work_id, current_state, next_step, remember, created_at) VALUES (?1, "
                      "?2, ?3, '', ?4)",
                      w, t, other, static_cast<std::int64_t>(i % 3));
            c.execute("INSERT INTO work_file_refs (work_id, path, label, pinned, created_at) VALUES (?1, ?2, ?3, ?4, 1)",
                      w, "/docs/" + t, i % 2 ? std::optional<std::string>(other) : std::nullopt, i % 3 == 0);
            c.execute("INSERT INTO activity_events (timestamp, event_type, path, display_text) VALUES (?1, 'note', ?2, "
                      "?3)",
                      static_cast<std::int64_t>(i % 4), i % 2 ? std::optional<std::string>("/p/" + other) : std::nullopt,
                      t);
        }
        renamed = *c.query_int("SELECT MIN(id) FROM tasks WHERE title = '斑马'");
        c.execute("UPDATE tasks SET title = '改名的斑马', notes = NULL WHERE id = ?1", renamed);
        deleted = *c.query_int("SELECT MIN(id) FROM tasks WHERE title = '马'");
        c.execute("DELETE FROM tasks WHERE id = ?1", deleted);
        // Newer activity than the fixture's, so that its rows lie behind the newest window.
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4200) "
                  "INSERT INTO activity_events (timestamp, event_type, display_text) SELECT 1000 + i, 'note', "
                  "'filler ' || i FROM n");
    });

    std::set<std::string> queries = {"zzz", "斑马队列入组 ", "不存在", "q", "50%", "%", "_", "\\", "\"", "\n", "ä", "Ä",
                                     "i̇", "ı", "filler 1", "改名"};
    for (const std::string& t : texts) {
        const std::size_t n = char_count(t);
        for (std::size_t from = 0; from < n; ++from) {
            for (std::size_t length = 1; length <= 7 && from + length <= n; ++length) {
                const std::string piece(char_slice(t, from, from + length));
                queries.insert(piece);
                queries.insert(ascii_lower(piece));
                std::string upper = piece;
                for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
                queries.insert(upper);
            }
        }
    }
    // Each leg's rows: with the MATCH text given, looked up only when the leg asks (as a
    // search does for a short text), and with none (every row read).
    using P = const std::string&;
    using M = const IndexMatch&;
    using Leg = std::function<std::vector<std::int64_t>(Connection&, P, M)>;
    const std::vector<std::pair<std::string_view, Leg>> legs = {
        {"works_search", [](Connection& c, P p, M m) { return ids_of(search_works(c, p, 8, m)); }},
        {"tasks_search", [](Connection& c, P p, M m) { return ids_of(search_tasks(c, p, 8, m)); }},
        {"waiting_items_search",
         [](Connection& c, P p, M m) { return ids_of(search_waiting_items(c, p, 8, m)); }},
        {"calendar_events_search",
         [](Connection& c, P p, M m) { return ids_of(search_calendar_events(c, p, 8, m)); }},
        {"inbox_items_search",
         [](Connection& c, P p, M m) { return ids_of(search_inbox_items(c, p, 8, m)); }},
        {"resume_points_search",
         [](Connection& c, P p, M m) { return ids_of(search_resume_points(c, p, 8, m.text())); }},
        {"work_file_refs_search",
         [](Connection& c, P p, M m) { return ids_of(search_work_file_refs(c, p, 8, m.text())); }},
        {"activity_text_search",
         [](Connection& c, P p, M m) { return ids_of(search_activity_events(c, p, 8, m)); }},
    };
    std::size_t narrowed = 0;
    db([&](Connection& c) {
        for (const std::string& q : queries) {
            SCOPED_TRACE(q);
            const std::string p = like_contains_pattern(q);
            for (const auto& [index, leg] : legs) {
                SCOPED_TRACE(index);
                const std::vector<std::int64_t> every = leg(c, p, std::nullopt);
                const auto match = substring_index_match(c, index, q);
                narrowed += match.has_value();
                EXPECT_EQ(leg(c, p, match), every);
                const IndexMatch lazy([&, index = index] { return substring_index_match(c, index, q); });
                EXPECT_EQ(leg(c, p, lazy), every);
            }
        }
    });
    // Most queries go through the indexes, not only the long ones: the comparison above
    // would prove nothing if they all read every row.
    EXPECT_GT(narrowed, queries.size() * 8 / 2);
    // The index follows renames and deletions.
    EXPECT_EQ(titles(search("改名")["tasks"]), std::vector<std::string>{"改名的斑马"});
    for (const Json& task : search("马")["tasks"]) EXPECT_NE(task["id"], deleted);
    EXPECT_NE(renamed, 0);
}

// The newest activity is first read by id, which holds only while ids follow time: rows
// written late with an old time, or early rows moved to a new one, must still come in
// time order (newest first, the later id first within one second).
TEST_F(SearchTest, NewestActivityComesInTimeOrderWhateverItsIds) {
    db([&](Connection& c) {
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) INSERT INTO "
                  "activity_events (timestamp, event_type, path, display_text) SELECT 1000 + i, 'note', CASE WHEN "
                  "i % 3 = 0 THEN '/p/plan-' || i END, 'common row ' || i || CASE WHEN i % 50 = 0 THEN ' sparse' "
                  "ELSE '' END FROM n");
    });
    struct Case {
        std::string change;  // applied to the rows before the queries, in turn
        std::string why;
    };
    const Case cases[] = {
        {"", "ids in time order"},
        {"INSERT INTO activity_events (timestamp, event_type, display_text) VALUES (5, 'note', 'common late sparse')",
         "the highest id, with an old time"},
        {"UPDATE activity_events SET timestamp = 9000 WHERE id IN (3, 4)", "low ids moved to the newest time"},
        {"UPDATE activity_events SET timestamp = 1590 WHERE id > 580", "the newest ids on one second"},
        {"UPDATE activity_events SET timestamp = 1595 WHERE id BETWEEN 100 AND 102", "low ids inside the newest ones"},
    };
    for (const Case& step : cases) {
        SCOPED_TRACE(step.why);
        db([&](Connection& c) {
            if (!step.change.empty()) c.execute(step.change);
            for (const std::string q : {"common", "co", "row 5", "sparse", "plan", "late", "PLAN-3"}) {
                SCOPED_TRACE(q);
                const std::string p = like_contains_pattern(q);
                std::vector<std::int64_t> expected;
                Statement rows = c.query(
                    "SELECT id FROM activity_events WHERE display_text LIKE ?1 ESCAPE '\\' OR path LIKE ?1 ESCAPE "
                    "'\\' OR event_type LIKE ?1 ESCAPE '\\' ORDER BY timestamp DESC, id DESC LIMIT 8",
                    p);
                while (rows.step()) expected.push_back(rows.get_int(0));
                EXPECT_EQ(ids_of(search_activity_events(c, p, 8, substring_index_match(c, "activity_text_search", q))),
                          expected);
                EXPECT_EQ(ids_of(search_activity_events(c, p, 8)), expected);
                const IndexMatch lazy([&] { return substring_index_match(c, "activity_text_search", q); });
                EXPECT_EQ(ids_of(search_activity_events(c, p, 8, lazy)), expected);
            }
        });
    }
}

// A time stored as text orders before every number: read among the newest ids, such a
// row must still come first, as the time order has it, not by the number it starts with.
TEST_F(SearchTest, AnActivityTimeThatIsNoNumberComesFirst) {
    db([&](Connection& c) {
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) INSERT INTO "
                  "activity_events (timestamp, event_type, display_text) SELECT 100 + i, 'note', 'common ' || i FROM n");
        c.execute("UPDATE activity_events SET timestamp = '115x' WHERE id = 20");
        const std::vector<std::int64_t> expected = {20, 19, 18, 17, 16, 15, 14, 13};
        const std::string p = like_contains_pattern("common");
        EXPECT_EQ(ids_of(search_activity_events(c, p, 8, substring_index_match(c, "activity_text_search", "common"))),
                  expected);
        EXPECT_EQ(ids_of(search_activity_events(c, p, 8)), expected);
    });
}

// An index names only what its leg looks in: otherwise a text held only by the other
// columns (every task's priority "normal" holds "no") makes the leg read every row the
// index names, none of which it matches. The columns of each index come from the schema,
// those of each leg from the statements it runs.
TEST_F(SearchTest, EachIndexHoldsTheColumnsItsLegLooksIn) {
    using Leg = std::function<void(Connection&, const std::string&)>;
    const std::vector<std::pair<std::string, Leg>> legs = {
        {"works_search", [](Connection& c, const std::string& p) { search_works(c, p, 8); }},
        {"tasks_search", [](Connection& c, const std::string& p) { search_tasks(c, p, 8); }},
        {"waiting_items_search", [](Connection& c, const std::string& p) { search_waiting_items(c, p, 8); }},
        {"calendar_events_search", [](Connection& c, const std::string& p) { search_calendar_events(c, p, 8); }},
        {"inbox_items_search", [](Connection& c, const std::string& p) { search_inbox_items(c, p, 8); }},
        {"resume_points_search", [](Connection& c, const std::string& p) { search_resume_points(c, p, 8); }},
        {"work_file_refs_search", [](Connection& c, const std::string& p) { search_work_file_refs(c, p, 8); }},
        {"activity_text_search", [](Connection& c, const std::string& p) { search_activity_events(c, p, 8); }},
    };
    db([&](Connection& c) {
        // Every substring index of the schema has its leg here.
        std::set<std::string> indexes;
        Statement tables = c.query("SELECT name FROM sqlite_master WHERE type='table' AND sql LIKE 'CREATE VIRTUAL "
                                   "TABLE%fts5(%tokenize=''trigram''%'");
        while (tables.step()) indexes.insert(tables.get_text(0));
        std::set<std::string> tied;
        for (const auto& [index, leg] : legs) tied.insert(index);
        EXPECT_EQ(indexes, tied);

        std::vector<std::string> statements;
        sqlite3_trace_v2(
            c.handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* out, void* stmt, void*) {
                static_cast<std::vector<std::string>*>(out)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
                return 0;
            },
            &statements);
        const std::regex like_column(R"(([a-z_]+) LIKE \+\?1)");
        for (const auto& [index, leg] : legs) {
            SCOPED_TRACE(index);
            statements.clear();
            leg(c, like_contains_pattern("abc"));
            std::set<std::string> searched;
            for (const std::string& text : statements) {
                for (std::sregex_iterator it(text.begin(), text.end(), like_column), end; it != end; ++it) {
                    searched.insert((*it)[1]);
                }
            }
            std::set<std::string> held;
            Statement columns = c.query("SELECT name FROM pragma_table_info(?1)", index);
            while (columns.step()) held.insert(columns.get_text(0));
            EXPECT_FALSE(searched.empty());
            EXPECT_EQ(held, searched);
        }
        sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
        // The text of every task's priority names no task.
        c.execute("INSERT INTO tasks (title, status, priority, created_at, updated_at) VALUES ('review', 'next', "
                  "'normal', 1, 1)");
        EXPECT_EQ(substring_index_match(c, "tasks_search", "no"), "");
    });
}

// Past every threshold of the search (its slices of the first rows in order, the
// newest 4,096 events, the count below which an index answers alone): each kind's
// hits come as the plain LIKE of each field, in the kind's order, gives them.
TEST_F(SearchTest, EveryPathGivesThePlainLikeResult) {
    db([](Connection& c) {
        // One text for every row; "mid" on the last 300 rows of each order (100 projects),
        // "tenth" on every tenth, "zebra 斑马" on three, the LIKE characters on a few, with decoys beside them.
        c.execute_batch(R"(
            CREATE TEMP VIEW n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 5000)
                SELECT i, CASE WHEN i % 1700 = 5 THEN 'Zebra 斑马' WHEN i % 97 = 0 THEN '50% a_b c\d'
                               WHEN i % 89 = 0 THEN '500 axb cd' WHEN i % 10 = 3 THEN 'tenth' ELSE '' END AS odd FROM k;
            INSERT INTO works (title, status, summary, created_at, updated_at)
                SELECT 'review 项目 ' || i || ' ' || odd, 'active', CASE WHEN i > 300 THEN 'mid' END, 1, 400 - i % 37
                FROM n WHERE i <= 400;
            INSERT INTO tasks (title, notes, status, due_at, created_at, updated_at)
                SELECT 'review 任务 ' || i || ' ' || odd, CASE WHEN i > 2700 THEN 'mid' END,
                       CASE WHEN i % 7 = 0 THEN 'done' ELSE 'next' END, CASE WHEN i % 11 THEN i / 3 END, 1, 1
                FROM n WHERE i <= 3000;
            INSERT INTO waiting_items (title, waiting_for, notes, status, follow_up_at, started_at, created_at, updated_at)
                SELECT 'review 等待 ' || i, odd, CASE WHEN i > 2700 THEN 'mid' END,
                       CASE WHEN i % 5 = 0 THEN 'resolved' ELSE 'waiting' END, CASE WHEN i % 13 THEN i / 2 END, 1, 1, 1
                FROM n WHERE i <= 3000;
            INSERT INTO calendar_events (title, location, notes, start_at, created_at, updated_at)
                SELECT 'review 会议 ' || i, odd, CASE WHEN i > 2700 THEN 'mid' END, i / 4, 1, 1 FROM n WHERE i <= 3000;
            INSERT INTO inbox_items (content, created_at, processed_at)
                SELECT 'review 收件 ' || i || ' ' || odd || CASE WHEN i <= 300 THEN ' mid' ELSE '' END, i / 3,
                       CASE WHEN i % 4 = 0 THEN 9 END
                FROM n WHERE i <= 3000;
            INSERT INTO activity_events (timestamp, event_type, path, display_text)
                SELECT i / 2, CASE WHEN i % 3 THEN 'note' ELSE 'file.modified' END,
                       CASE WHEN i % 3 = 0 THEN '/docs/Review-' || i || '.txt' END,
                       'review 记录 ' || i || ' ' || odd || CASE WHEN i <= 300 THEN ' mid' ELSE '' END FROM n;
            DROP VIEW n;
        )");
    });
    const std::pair<std::string, std::string> kinds[] = {
        {"works", "SELECT id FROM works WHERE title LIKE ?1 ESCAPE '\\' OR (summary IS NOT NULL AND summary LIKE ?1 "
                  "ESCAPE '\\') ORDER BY updated_at DESC, id LIMIT 8"},
        {"tasks", "SELECT id FROM tasks WHERE title LIKE ?1 ESCAPE '\\' OR (notes IS NOT NULL AND notes LIKE ?1 ESCAPE "
                  "'\\') ORDER BY (status = 'done'), due_at IS NULL, due_at, id LIMIT 8"},
        {"waiting", "SELECT id FROM waiting_items WHERE title LIKE ?1 ESCAPE '\\' OR waiting_for LIKE ?1 ESCAPE '\\' OR "
                    "(notes IS NOT NULL AND notes LIKE ?1 ESCAPE '\\') ORDER BY (status = 'resolved'), follow_up_at "
                    "IS NULL, follow_up_at, id LIMIT 8"},
        {"calendar", "SELECT id FROM calendar_events WHERE title LIKE ?1 ESCAPE '\\' OR (location IS NOT NULL AND "
                     "location LIKE ?1 ESCAPE '\\') OR (notes IS NOT NULL AND notes LIKE ?1 ESCAPE '\\') ORDER BY "
                     "start_at, id LIMIT 8"},
        {"inbox", "SELECT id FROM inbox_items WHERE content LIKE ?1 ESCAPE '\\' ORDER BY (processed_at IS NOT NULL), "
                  "created_at DESC, id LIMIT 8"},
        {"activity", "SELECT id FROM activity_events WHERE display_text LIKE ?1 ESCAPE '\\' OR (path IS NOT NULL AND "
                     "path LIKE ?1 ESCAPE '\\') OR event_type LIKE ?1 ESCAPE '\\' ORDER BY timestamp DESC, id DESC "
                     "LIMIT 8"},
    };
    // Found on every row, on a few hundred far down the order, on a hundred or so spread
    // over it, on three, nowhere; in Latin and Chinese, short and long, either case, and
    // the LIKE characters.
    const std::string queries[] = {"review", "REVIEW", "mid", "tenth", "29", "zebra", "ZEBRA", "斑马", "斑", "任务 29", "记录 4999",
                                   "50%", "%", "_", "a_b", "\\", "c\\d", "xyzzy", "不存在", "r", "file.", "Review-3"};
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        const Json found = search(query);
        for (const auto& [key, plain] : kinds) {
            const std::vector<std::int64_t> expected = db([&](Connection& c) {
                Statement rows = c.query(plain, like_contains_pattern(query));
                std::vector<std::int64_t> ids;
                while (rows.step()) ids.push_back(rows.get_int(0));
                return ids;
            });
            std::vector<std::int64_t> got;
            for (const Json& row : found[key]) got.push_back(row["id"]);
            EXPECT_EQ(got, expected) << key;
        }
    }
}

// An index counts the rows of its table through inserts, updates and deletes; while this
// connection's transaction holds changes (the index writes its count at the commit) it
// gives none.
TEST_F(SearchTest, AnIndexCountsTheRowsOfItsTable) {
    const std::int64_t w = work("计数");
    db([&](Connection& c) {
        // Never a row: the index's record of its count is still empty.
        EXPECT_EQ(indexed_row_count(c, "resume_points_search"), 0);
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO "
                  "activity_events (timestamp, event_type, display_text) SELECT i, 'note', 'row ' || i FROM n");
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) INSERT INTO "
                  "calendar_events (work_id, title, start_at, created_at, updated_at) SELECT ?1, '会' || i, i, 1, 1 FROM n",
                  w);
        c.execute("UPDATE activity_events SET display_text = 'changed', path = '/p' WHERE id % 3 = 0");
        c.execute("DELETE FROM activity_events WHERE id % 7 = 0");
        c.execute("UPDATE calendar_events SET title = '改' WHERE id % 5 = 0");
        c.execute("DELETE FROM calendar_events WHERE id % 2 = 0");
        for (const auto& [index, table] : {std::pair{"activity_text_search", "activity_events"},
                                           std::pair{"calendar_events_search", "calendar_events"}}) {
            EXPECT_EQ(indexed_row_count(c, index), c.query_int(std::string("SELECT count(*) FROM ") + table)) << index;
        }
        c.execute("BEGIN");
        c.execute("DELETE FROM activity_events WHERE id < 10");
        EXPECT_EQ(indexed_row_count(c, "activity_text_search"), std::nullopt);
        c.execute("COMMIT");
        EXPECT_EQ(indexed_row_count(c, "activity_text_search"), c.query_int("SELECT count(*) FROM activity_events"));
        // A read transaction, as every search runs in, sees its snapshot's count.
        c.execute("BEGIN");
        const auto rows = c.query_int("SELECT count(*) FROM activity_events");
        EXPECT_EQ(indexed_row_count(c, "activity_text_search"), rows);
        c.execute("COMMIT");
    });
}

// A short text is looked up in an index's terms unless the index holds no row: then it
// names none at once. Inside a write transaction the count is unknown and the terms decide.
TEST_F(SearchTest, AShortTextNamesNoRowOfAnEmptyIndex) {
    const std::int64_t w = work("空");
    db([&](Connection& c) {
        EXPECT_EQ(substring_index_match(c, "resume_points_search", "ab"), "");
        c.execute("INSERT INTO work_file_refs (work_id, path, label, pinned, created_at) VALUES (?1, '/docs/abc.md', "
                  "NULL, 0, 1)",
                  w);
        EXPECT_EQ(substring_index_match(c, "work_file_refs_search", "ab"), "\"abc\"");
        EXPECT_EQ(substring_index_match(c, "work_file_refs_search", "zq"), "");
        c.execute("BEGIN");
        c.execute("DELETE FROM work_file_refs");
        EXPECT_EQ(substring_index_match(c, "work_file_refs_search", "ab"), "");
        c.execute("COMMIT");
        EXPECT_EQ(substring_index_match(c, "work_file_refs_search", "ab"), "");
        const std::string p = like_contains_pattern("ab");
        EXPECT_TRUE(search_work_file_refs(c, p, 8, substring_index_match(c, "work_file_refs_search", "ab")).empty());
    });
}

}  // namespace
}  // namespace qalo::testing
