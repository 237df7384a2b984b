#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/background_checkpoints.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

// Whether every frame of the log has been copied into the database, read from the wal-index
// header (its documented layout: mxFrame at byte 16, nBackfill at byte 96, native order), so
// the test can wait for the helper without checkpointing itself.
bool log_copied_back(const std::filesystem::path& shm) {
    char header[136] = {};
    std::ifstream in(shm, std::ios::binary);
    if (!in.read(header, sizeof header)) return false;
    std::uint32_t frames = 0, copied = 0;
    std::memcpy(&frames, header + 16, sizeof frames);
    std::memcpy(&copied, header + 96, sizeof copied);
    return copied == frames;
}

bool wait_until_copied_back(const std::filesystem::path& shm) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log_copied_back(shm)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
        // Waiting for the helper after each commit keeps a loaded machine from failing the test;
        // a pass that copied nothing back would time out here or grow the log below.
        for (int i = 0; i < 60; ++i) {
            commit_rows();
            ASSERT_TRUE(wait_until_copied_back(dir / "pass.db-shm")) << "commit " << i;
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
