#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/background_checkpoints.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

// While a pass hands its checkpoints to the helper, the log is still copied back and reused,
// so it stays the size of a few commits; afterwards the connection checkpoints by itself again.
TEST(BackgroundCheckpoints, TheLogStaysSmallDuringThePassAndCommitsCheckpointAfterIt) {
    testing::TempDir dir;
    const auto path = dir / "pass.db";
    Connection db = open_database(path);
    db.execute_batch("CREATE TABLE rows(body TEXT); PRAGMA wal_autocheckpoint=8");
    const std::string body(200'000, 'x');  // a dozen or so pages a commit
    const auto commit_rows = [&] {
        WriteTransaction transaction(db, "BEGIN IMMEDIATE");
        db.execute("INSERT INTO rows(body) VALUES(?1)", body);
        transaction.commit();
    };
    const auto log_bytes = [&] { return std::filesystem::file_size(dir / "pass.db-wal"); };
    {
        const BackgroundCheckpoints checkpoints(db);
        commit_rows();
        const auto one_commit = log_bytes();
        for (int i = 0; i < 60; ++i) {
            commit_rows();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_LT(log_bytes(), 10 * one_commit);
    }
    EXPECT_EQ(db.query_int("PRAGMA wal_autocheckpoint"), 8);
}

// A database without a write-ahead log is left as it is.
TEST(BackgroundCheckpoints, ADatabaseInMemoryIsLeftAlone) {
    Connection db = Connection::open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    {
        const BackgroundCheckpoints checkpoints(db);
        db.execute_batch("CREATE TABLE rows(body TEXT); INSERT INTO rows VALUES('x')");
    }
    EXPECT_EQ(db.query_int("SELECT count(*) FROM rows"), 1);
}

}  // namespace
}  // namespace qalo
