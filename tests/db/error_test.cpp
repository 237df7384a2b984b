/*
 * Checks how a database failure is told to the program and to the user. Each failure is provoked
 * for real through a connection, caught as a DbError and reduced to a stable code and a sentence
 * to show, which are then compared. The fixture's schema exists to offer one way to break each
 * kind of constraint. SQLite's own words remain in what() for the log and stay out of the user's
 * sentence.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <string>

#include "db/connection.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

// An empty code is a valid value: it marks an error that carries its own sentence instead of a
// known condition.
struct Told {
    std::string code;
    std::string shown;
};

Told told(const DbError& e) { return {e.code(), e.user_text()}; }

// A body that succeeds yields "(none)", which matches no expected code, so a missing failure shows
// up as a failed comparison. Exceptions other than DbError pass through.
template <typename F>
Told failure_of(F&& body) {
    try {
        body();
    } catch (const DbError& e) {
        return told(e);
    }
    return {"(none)", ""};
}

class DatabaseConditions : public ::testing::Test {
protected:
    testing::TempDir dir;
    Connection c = open_database(dir / "t.db");
    void SetUp() override {
        // The two triggers abort alike but differ in their text: one raises a Chinese sentence,
        // the other English. The stored row (1, 'a') is what the duplicate cases collide with.
        c.execute_batch(
            "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE child (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE CHECK (name <> 'x'),"
            " parent INTEGER REFERENCES parent(id));"
            "CREATE TRIGGER child_refuses BEFORE INSERT ON child WHEN NEW.name = 'kept'"
            " BEGIN SELECT RAISE(ABORT, '该目录仍关联未归档项目'); END;"
            "CREATE TRIGGER parent_refuses BEFORE INSERT ON parent WHEN NEW.id = 7"
            " BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
            "INSERT INTO child (id, name) VALUES (1, 'a')");
    }
};

// The condition is told by SQLite's result code, whatever its English says.
TEST_F(DatabaseConditions, EachConditionHasItsCodeAndSentence) {
    // A repeated primary key and a repeated name give the same code. Text raised by a trigger is
    // shown as it stands when it is the Chinese sentence, without a code; 'disk full' is replaced
    // by the general constraint sentence and is not taken for a full disk.
    const struct {
        const char* sql;
        Told expected;
    } cases[] = {
        {"INSERT INTO child (id, name) VALUES (2, 'a')", {"db.constraint_unique", "已有相同的记录，未能保存"}},
        {"INSERT INTO child (id, name) VALUES (1, 'b')", {"db.constraint_unique", "已有相同的记录，未能保存"}},
        {"INSERT INTO child (id, name) VALUES (2, NULL)", {"db.constraint_not_null", "内容不完整，未能保存"}},
        {"INSERT INTO child (id, name) VALUES (2, 'x')", {"db.constraint", "内容不符合要求，未能保存"}},
        {"INSERT INTO child (id, name, parent) VALUES (2, 'b', 9)", {"db.constraint_foreign_key", "关联的记录已不存在，未能保存"}},
        {"INSERT INTO child (id, name) VALUES (2, 'kept')", {"", "该目录仍关联未归档项目"}},
        {"INSERT INTO parent (id) VALUES (7)", {"db.constraint", "内容不符合要求，未能保存"}},
        {"SELEC 1", {"db.error", "读写数据库时出错"}},
    };
    for (const auto& k : cases) {
        // No statement succeeds, so id 2 stays free and the rows don't depend on their order.
        const Told got = failure_of([&] { c.execute(k.sql); });
        EXPECT_EQ(got.code, k.expected.code) << k.sql;
        EXPECT_EQ(got.shown, k.expected.shown) << k.sql;
    }
}

TEST_F(DatabaseConditions, ALockHeldElsewhereIsBusyAndAReadOnlyFileRefusesWrites) {
    Connection other = open_database(dir / "t.db");
    other.set_busy_timeout_ms(20);
    {
        // The block releases the write lock before the read-only case, which would otherwise have
        // a lock in its way as well.
        WriteTransaction held = begin_immediate(c);
        const Told busy = failure_of([&] { WriteTransaction second = begin_immediate(other); });
        EXPECT_EQ(busy.code, "db.busy");
        EXPECT_EQ(busy.shown, "数据库正忙，请稍后重试");
    }
    // Opened raw because open_database would set up and migrate the file, which a read-only
    // connection is not for.
    Connection reader = Connection::open_raw(dir / "t.db", SQLITE_OPEN_READONLY);
    const Told readonly = failure_of([&] { reader.execute("INSERT INTO parent (id) VALUES (5)"); });
    EXPECT_EQ(readonly.code, "db.readonly");
}

TEST(DatabaseFile, ADamagedFileIsCorruptAndTheLogKeepsSqlitesWords) {
    testing::TempDir dir;
    { std::ofstream(dir / "bad.db", std::ios::binary) << std::string(8192, 'x'); }
    try {
        open_database(dir / "bad.db");
        FAIL() << "opened a damaged file";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), "db.corrupt");
        EXPECT_EQ(e.user_text(), "数据库文件已损坏，无法读取");
        EXPECT_EQ(std::string(e.what()), "sqlite error: file is not a database");
    }
}

TEST(DatabaseFile, ARefusalOfTheSchemaAndAMissingRowCarryTheirOwnText) {
    EXPECT_EQ(told(DbError::migration("请检查安排的开始和结束时间")).shown, "请检查安排的开始和结束时间");
    // A refusal from the schema has no code, and the "migration error: " prefix appears only in
    // what(), not in the text shown.
    EXPECT_EQ(told(DbError::migration("x")).code, "");
    EXPECT_EQ(std::string(DbError::migration("x").what()), "migration error: x");
    const Told missing = told(DbError::no_row());
    EXPECT_EQ(missing.code, "db.no_row");
    EXPECT_EQ(missing.shown, "要找的记录已不存在");
}

}  // namespace
}  // namespace qalo
