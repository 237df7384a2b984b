/*
 * Exercises opening a database file and the guards that wrap work on its connection. The first
 * tests open new, older, damaged and unreachable files and check the resulting settings or the
 * kind of error. The rest share one migrated file with a small table t and check what remains
 * after a guard commits, is dropped, or joins a transaction that someone else began. Where
 * isolation or locking matters, a second connection to the same file plays the other party.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

TEST(OpenDatabase, CreatesMissingFoldersAndMigrates) {
    testing::TempDir dir;
    const auto path = dir / "a" / "b" / "qalo-desktop.db";
    Connection connection = open_database(path);
    EXPECT_TRUE(std::filesystem::exists(path));
    // 42 is the version of the last built-in migration, so this number and those in the migration
    // tests move whenever one is added.
    EXPECT_EQ(schema_version(connection), 42);
    EXPECT_EQ(connection.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(connection.query_int("PRAGMA foreign_keys"), 1);
}

// A new database is made with large pages; one made before with SQLite's default keeps them,
// data and all.
TEST(OpenDatabase, NewFilesTakeLargePagesAndOldOnesKeepTheirs) {
    testing::TempDir dir;
    // The connection is a temporary and closes at the end of this statement.
    EXPECT_EQ(open_database(dir / "new.db").query_int("PRAGMA page_size"), 16384);
    const auto old_path = dir / "old.db";
    {
        Connection old = Connection::open_raw(old_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // The order matters: SQLite takes a new page size only while the file is still empty, and
        // it cannot be changed once the file is in WAL mode.
        old.execute_batch("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE kept(x); INSERT INTO kept VALUES(7)");
    }
    Connection reopened = open_database(old_path);
    EXPECT_EQ(reopened.query_int("PRAGMA page_size"), 4096);
    EXPECT_EQ(reopened.query_int("SELECT x FROM kept"), 7);
    EXPECT_EQ(schema_version(reopened), 42);
}

TEST(OpenDatabase, DamagedFileFailsWithoutWritingIt) {
    testing::TempDir dir;
    const auto path = dir / "qalo-desktop.db";
    // Two 4096-byte pages' worth of bytes without SQLite's header, so the file is neither empty
    // nor a database.
    const std::string garbage(8192, 'x');
    { std::ofstream(path, std::ios::binary) << garbage; }
    try {
        open_database(path);
        FAIL() << "opened a damaged file";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbError::Kind::Sqlite);
        EXPECT_TRUE(std::string(e.what()).starts_with("sqlite error: ")) << e.what();
    }
    // Binary mode on both sides keeps newline translation out of the byte comparison.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), garbage);
}

TEST(OpenDatabase, UnwritableFolderIsAnIoError) {
    testing::TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    try {
        // A regular file stands where a folder is needed, so creating the path fails before SQLite
        // has anything to open; hence the Io kind rather than Sqlite.
        open_database(dir / "file" / "sub" / "qalo-desktop.db");
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbError::Kind::Io);
        EXPECT_TRUE(std::string(e.what()).starts_with("io error: ")) << e.what();
    }
}

// Members are destroyed in reverse order, so the connection has to stay declared after dir: it
// must close before its folder is removed.
class WriteTransactions : public ::testing::Test {
protected:
    testing::TempDir dir;
    Connection connection = open_database(dir / "t.db");
    void SetUp() override { connection.execute_batch("CREATE TABLE t (v INTEGER NOT NULL)"); }
    std::int64_t rows() { return *connection.query_int("SELECT COUNT(*) FROM t"); }
};

TEST_F(WriteTransactions, FailureAfterBeginLeavesNoPartialChange) {
    try {
        WriteTransaction tx = begin_immediate(connection);
        connection.execute("INSERT INTO t (v) VALUES (?1)", 1);
        // The throw leaves the block before the commit, and destroying tx rolls back the valid
        // first insert as well. Had nothing been thrown, the row count below would catch it.
        connection.execute("INSERT INTO t (v) VALUES (?1)", nullptr);  // NOT NULL
        commit_transaction(tx);
    } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()), "sqlite error: NOT NULL constraint failed: t.v");
    }
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(connection.in_transaction());
}

TEST_F(WriteTransactions, CommitKeepsAndSecondWriterWaitsThenFails) {
    {
        WriteTransaction tx = begin_immediate(connection);
        connection.execute("INSERT INTO t (v) VALUES (?1)", 1);
        commit_transaction(tx);
    }
    EXPECT_EQ(rows(), 1);
    Connection other = open_database(dir / "t.db");
    // A short wait keeps the test quick; the lock is held until the test ends, so waiting longer
    // could not help.
    other.set_busy_timeout_ms(50);
    WriteTransaction held = begin_immediate(connection);
    try {
        // The refusal comes when the second writer begins, not at its first insert, so a caller
        // learns of the lock before doing any work.
        WriteTransaction second = begin_immediate(other);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()), "sqlite error: database is locked");
    }
}

TEST_F(WriteTransactions, JoinedGuardLeavesTheOuterTransactionToItsOwner) {
    {
        WriteTransaction outer = begin_immediate(connection);
        {
            JoinOrBeginTransaction joined(connection);
            connection.execute("INSERT INTO t (v) VALUES (?1)", 1);
            // Inside an open transaction this commit ends nothing, which is why the transaction is
            // still open after the inner block.
            joined.commit();
        }
        EXPECT_TRUE(connection.in_transaction());
    }  // the owner rolls back, and the joined write goes with it
    EXPECT_EQ(rows(), 0);
    {
        // With no transaction open, the same guard begins one of its own and rolls it back unless
        // commit is called.
        JoinOrBeginTransaction own(connection);
        EXPECT_TRUE(connection.in_transaction());
        connection.execute("INSERT INTO t (v) VALUES (?1)", 2);
    }  // never committed
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(connection.in_transaction());
    JoinOrBeginTransaction own(connection);
    connection.execute("INSERT INTO t (v) VALUES (?1)", 3);
    own.commit();
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(rows(), 1);
}


// A writer's commit during the snapshot is seen only once it has ended, whichever way it ends.
TEST_F(WriteTransactions, AReadSnapshotSeesOneStateUntilItEnds) {
    Connection writer = open_database(dir / "t.db");
    for (const bool ended_early : {true, false}) {
        SCOPED_TRACE(ended_early ? "end()" : "out of scope");
        const std::int64_t before = rows();
        {
            ReadSnapshot snapshot(connection);
            EXPECT_EQ(rows(), before);
            // In WAL mode an open reader does not block a writer, so this commits at once while
            // the snapshot keeps showing the old count.
            writer.execute("INSERT INTO t (v) VALUES (?1)", 1);
            EXPECT_EQ(rows(), before);
            if (ended_early) {
                // After an explicit end the destructor still runs at the closing brace and must
                // find nothing left to do.
                snapshot.end();
                EXPECT_EQ(rows(), before + 1);
            }
        }
        EXPECT_FALSE(connection.in_transaction());
        EXPECT_EQ(rows(), before + 1);
    }
}

TEST_F(WriteTransactions, AReadSnapshotInsideATransactionLeavesItToItsOwner) {
    {
        WriteTransaction outer = begin_immediate(connection);
        connection.execute("INSERT INTO t (v) VALUES (?1)", 1);
        {
            ReadSnapshot snapshot(connection);
            snapshot.end();
        }
        EXPECT_TRUE(connection.in_transaction());
    }  // the owner rolls back, the snapshot having committed nothing
    EXPECT_EQ(rows(), 0);
}
TEST_F(WriteTransactions, StatementsAreReusedAndBindingsCopied) {
    for (int i = 0; i < 40; ++i) {
        // The strings are overwritten after each insert, so a stale pointer or a binding left over
        // from the reused statement would spoil the sum: 0 + 1 + ... + 39 = 780.
        std::string value = std::to_string(i);
        connection.execute("INSERT INTO t (v) VALUES (CAST(?1 AS INTEGER))", value);
        value.assign("garbage");
    }
    EXPECT_EQ(connection.query_int("SELECT SUM(v) FROM t"), 780);
    EXPECT_THROW(connection.prepare("SELEC nonsense"), DbError);
}

// A long pass relaxes its commits and makes them durable once: outside a transaction the
// setting is relaxed and comes back; inside the caller's transaction (where SQLite refuses the
// change) it is left alone and the pass still runs.
TEST_F(WriteTransactions, RelaxedCommitsComeBackToFullSyncsAndLeaveACallersTransactionAlone) {
    // SQLite reports FULL as 2 and NORMAL as 1.
    const auto synchronous = [&] { return *connection.query_int("PRAGMA synchronous"); };
    ASSERT_EQ(synchronous(), 2);
    {
        RelaxedSync relaxed(connection);
        EXPECT_EQ(synchronous(), 1);
        WriteTransaction batch(connection, "BEGIN IMMEDIATE");
        connection.execute("INSERT INTO t(v) VALUES(1)");
        batch.commit();
        relaxed.make_durable();
        EXPECT_EQ(synchronous(), 2);
        // A second call is allowed and changes nothing.
        relaxed.make_durable();
    }
    EXPECT_EQ(synchronous(), 2);
    {
        WriteTransaction caller(connection, "BEGIN IMMEDIATE");
        RelaxedSync relaxed(connection);
        // Still 2: the guard could not relax the setting here, and make_durable after the caller's
        // commit must cope with that.
        EXPECT_EQ(synchronous(), 2);
        connection.execute("INSERT INTO t(v) VALUES(2)");
        caller.commit();
        relaxed.make_durable();
    }
    {
        const RelaxedSync forgotten(connection);  // ends without make_durable: the setting comes back
    }
    EXPECT_EQ(synchronous(), 2);
    EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace qalo
