// The long lists are written as JSON text straight from their rows; the text must be
// the very bytes the tree of to_json records dumped to, invalid UTF-8 replaced as the
// tree's writer replaces it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "matters/calendar_events.hpp"
#include "matters/inbox_items.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "support/temp_dir.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

// Builds the expected text the slow way, as one tree of records. The dump has no indentation and
// leaves non-ASCII characters unescaped; the replace handler is needed because dump throws on
// broken UTF-8 by default.
template <typename Record>
std::string tree_text(const std::vector<Record>& records) {
    Json list = Json::array();
    for (const Record& record : records) list.push_back(to_json(record));
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Texts a row may hold: Unicode, every kind of escape, broken UTF-8.
const std::vector<std::string> texts = {
    "整理随访记录 😀",
    std::string("tab\there \"quoted\" back\\slash\nline\r\x01\x1f\x7f nul\0end", 45),
    "broken \xe4\xb8 middle \xff\xfe end \xed\xa0\x80 \xf0\x9f\x98",
    "",
};

// Fills one database with awkward texts, nulls and storage classes, so that the streamed and the
// tree form of a list can be compared over the same rows. gtest builds a new object for each test,
// so each one gets its own directory and file.
class StreamedLists : public ::testing::Test {
protected:
    // Must be declared before db: the path is needed to open the file, and members are destroyed
    // in reverse order, so the connection goes before the directory.
    testing::TempDir dir;
    Connection db = open_database(dir / "qalo-desktop.db");

    void SetUp() override {
        // The first row of the table, so its id is 1, the work that the rows below link to.
        db.execute("INSERT INTO works (title, status, summary, category, created_at, updated_at, archived_at) "
                   "VALUES ('项目', 'active', NULL, NULL, 1, 2, NULL)");
        std::int64_t n = 0;
        // The text with the escapes is built with its length, 45 bytes, because it holds a NUL;
        // without the length it would end before the last word.
        for (const std::string& text : texts) {
            ++n;
            // Odd rows fill the optional columns and even rows leave them null. Row 1 gets its
            // text as the note, work 1 and the time 1700000001; row 2 gets three nulls, though its
            // text still goes into the title.
            const std::optional<std::string> maybe = n % 2 == 0 ? std::nullopt : std::optional(text);
            const std::optional<std::int64_t> work = n % 2 == 0 ? std::nullopt : std::optional<std::int64_t>(1);
            const std::optional<std::int64_t> time = n % 2 == 0 ? std::nullopt : std::optional(1'700'000'000 + n);
            db.execute("INSERT INTO works (title, status, summary, category, created_at, updated_at, archived_at) "
                       "VALUES (?1, 'paused', ?2, ?3, ?4, ?4, ?5)",
                       text, maybe, maybe ? std::optional<std::string>("clinical") : std::nullopt, n, time);
            db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, scheduled_start, scheduled_end, "
                       "notes, created_at, updated_at, completed_at) VALUES (?1, ?2, 'next', 'high', ?3, ?3, ?3, ?4, "
                       "?5, ?5, ?3)",
                       work, text, time, maybe, n);
            db.execute("INSERT INTO waiting_items (work_id, title, waiting_for, started_at, follow_up_at, status, "
                       "notes, created_at, updated_at, resolved_at) VALUES (?1, ?2, ?2, ?3, ?4, 'open', ?5, ?3, ?3, ?4)",
                       work, text, n, time, maybe);
            // The raw text also goes into converted_to_type, so row 3 puts broken UTF-8 in an
            // optional column as well as in the content.
            db.execute("INSERT INTO inbox_items (content, created_at, processed_at, converted_to_type, "
                       "converted_to_id) VALUES (?1, ?2, ?3, ?4, ?3)",
                       text, n, time, maybe);
            // The starts run from 101 to 104 and all_day alternates 1, 0, 1, 0; the narrower range
            // query further down relies on these starts.
            db.execute("INSERT INTO calendar_events (work_id, title, start_at, end_at, all_day, location, notes, kind, "
                       "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 'meeting', ?3, ?3)",
                       work, text, 100 + n, time, n % 2, maybe);
        }
        // Values of another type than the column's, as an old or imported file may hold,
        // and the ends of the integer range.
        db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, notes, created_at, updated_at) "
                   "VALUES (1, 42, 'done', 'low', '17', 3.5, '9', 9)");
        // The title is a blob, due_at and created_at are the largest and smallest 64-bit integers,
        // and scheduled_end is a real far outside that range. Both forms of the list must treat
        // such values alike.
        db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, scheduled_start, scheduled_end, "
                   "notes, created_at, updated_at) VALUES (1, x'6869', 'next', 'low', 9223372036854775807, 2.75, "
                   "-1e300, 1e300, -9223372036854775808, 0)");
        db.execute("INSERT INTO works (title, status, created_at, updated_at, revision) VALUES (7, 'done', 1, 1, '3')");
    }
};

TEST_F(StreamedLists, TasksAndWaitingItemsAreTheTreesText) {
    // Covers no filter, status alone, work alone and both together. No waiting item has the status
    // next, so for them the filtered runs compare empty lists.
    for (const auto& status : {std::optional<std::string>(), std::optional<std::string>("next")}) {
        for (const auto& work : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
            EXPECT_EQ(query_tasks_json(db, status, work).view(), tree_text(query_tasks(db, status, work)));
            EXPECT_EQ(query_waiting_items_json(db, status, work).view(), tree_text(query_waiting_items(db, status, work)));
        }
    }
    // Shows that the comparisons weren't made on empty lists: four tasks from the texts and two
    // with mismatched types.
    EXPECT_EQ(query_tasks(db, std::nullopt, std::nullopt).size(), 6u);
}

TEST_F(StreamedLists, InboxCalendarAndWorksAreTheTreesText) {
    EXPECT_EQ(query_inbox_items_json(db).view(), tree_text(query_inbox_items(db)));
    EXPECT_EQ(query_calendar_events_in_range_json(db, 0, 2'000'000'000).view(),
              tree_text(query_calendar_events_in_range(db, 0, 2'000'000'000)));
    // These bounds fall among the starts 101 to 104, so both forms must also agree on which rows a
    // range takes in.
    EXPECT_EQ(query_calendar_events_in_range_json(db, 102, 103).view(),
              tree_text(query_calendar_events_in_range(db, 102, 103)));
    EXPECT_EQ(query_calendar_events_for_work_json(db, 1).view(), tree_text(query_calendar_events_for_work(db, 1)));
    for (const auto& status : {std::optional<std::string>(), std::optional<std::string>("paused")}) {
        EXPECT_EQ(query_works_json(db, status).view(), tree_text(query_works(db, status)));
    }
    // The first work, one for each of the four texts, and the one with a numeric title.
    EXPECT_EQ(query_works(db, std::nullopt).size(), 6u);
    EXPECT_EQ(query_calendar_events_in_range(db, 0, 2'000'000'000).size(), 4u);
}

// With no row to write, the streamed text must still have both brackets, whether the filter is an
// unknown status or a work without events.
TEST_F(StreamedLists, AnEmptyListIsAnEmptyArray) {
    EXPECT_EQ(query_tasks_json(db, std::string("nothing"), std::nullopt).view(), "[]");
    EXPECT_EQ(query_calendar_events_for_work_json(db, 99).view(), "[]");
}

}  // namespace
}  // namespace qalo
