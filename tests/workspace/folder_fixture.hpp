/*
 * Gives tests a temporary data directory with an open database, one workspace folder and helpers
 * that write files with chosen modification times. A second helper wraps a shared connection's
 * session so that a row count is taken from another thread before each batch.
 */
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "db/shared_connection.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"

namespace qalo::testing {

namespace fs = std::filesystem;

// Whole seconds with zero nanoseconds make stored times exact. A link is stamped itself, not its
// target.
inline void set_mtime(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A migrated database in a temporary data directory and one workspace folder.
class FolderFixture : public ::testing::Test {
protected:
    FolderFixture() : conn(open_database(database_path())), root(env.dir.path() / "ws") {
        fs::create_directories(root);
        ws = add_workspace(root.string());
    }

    std::int64_t add_workspace(const std::string& path) {
        conn.execute("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('w', ?1, 1, "
                     "1, 1)",
                     path);
        return conn.last_insert_rowid();
    }

    fs::path write(const std::string& relative, const std::string& content, std::int64_t mtime = 1'700'000'000) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        // The unnamed stream closes at the end of this statement, so the time set next is not
        // overwritten by a late flush.
        std::ofstream(path, std::ios::binary) << content;
        set_mtime(path, mtime);
        return path;
    }

    std::string path_of(const std::string& relative) const { return (root / relative).string(); }

    template <typename... Args>
    std::int64_t count(const std::string& sql, const Args&... args) {
        // A query without a value gives -1, which cannot be mistaken for a count of 0.
        return conn.query_int(sql, args...).value_or(-1);
    }

    DbSession own() { return own_connection_session(conn); }

    // Must stay the first member: the database and the folder lie in its directory, and reverse
    // destruction closes the connection before the directory goes.
    TestEnvironment env;
    Connection conn;
    fs::path root;
    std::int64_t ws = 0;
};

// A shared connection whose batches are watched: before each one another thread
// takes the lock and reads a count, as a concurrent command would.
struct WatchedSession {
    WatchedSession(std::string count_sql, std::size_t batch_rows) : sql(std::move(count_sql)) {
        shared.set_db(open_database(database_path()));
        session = shared_connection_session(shared);
        session.batch_rows = batch_rows;
        session.batch_time = std::chrono::hours(1);
        auto inner = session.run;
        // The wrapper keeps a pointer to this object, so it must not be copied or moved once
        // built.
        session.run = [this, inner](const DbStep& step) {
            // Waiting for the result fixes the order: count first, then the batch. If a lock were
            // still held from the batch before, this would hang.
            seen.push_back(std::async(std::launch::async, [this] {
                               return shared.with_db([&](Connection& c) { return c.query_int(sql).value_or(-1); });
                           }).get());
            inner(step);
        };
    }

    SharedConnection shared;
    DbSession session;
    std::string sql;
    std::vector<std::int64_t> seen;  // the count before each batch
};

}  // namespace qalo::testing
