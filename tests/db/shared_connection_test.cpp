/*
 * Exercises one database connection shared between threads. Closures given to with_db run on the
 * installed connection, but inside as_reader the same call reads through a read-only one that sees
 * a single snapshot for the whole scope and does not wait for a closure holding the shared
 * connection. set_db installs or replaces the connection and take_db removes it, after which
 * closures are refused until another is set. run_db adds the step that turns database errors into
 * the texts compared here.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "db/shared_connection.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

// Returns the text of the CommandError, or an empty string when the closure went through. Other
// exception types are not caught, so an error that run_db failed to convert would end the test.
std::string run_db_error(SharedConnection& shared, const std::function<void(Connection&)>& step) {
    try {
        run_db(shared, step);
    } catch (const CommandError& e) {
        return e.what();
    }
    return "";
}

TEST(SharedConnection, NoConnectionNeverRunsTheClosure) {
    testing::TempDir dir;
    SharedConnection shared;
    bool ran = false;
    const auto step = [&](Connection&) { ran = true; };
    EXPECT_EQ(run_db_error(shared, step), "数据库未初始化");
    shared.set_db(open_database(dir / "q.db"));
    EXPECT_EQ(run_db_error(shared, step), "");
    EXPECT_TRUE(ran);
    // Cleared again so that the last check on it covers the two refused calls after take_db.
    ran = false;
    EXPECT_TRUE(shared.take_db().has_value());
    // with_db reports the missing connection by its own exception type; run_db turns the same
    // state into display text.
    EXPECT_THROW(shared.with_db(step), DbNotInitialized);
    EXPECT_EQ(run_db_error(shared, step), "数据库未初始化");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(shared.take_db().has_value());
}

TEST(SharedConnection, ErrorsBecomeTheirDisplayTexts) {
    testing::TempDir dir;
    SharedConnection shared;
    shared.set_db(open_database(dir / "q.db"));
    struct Case {
        std::function<void(Connection&)> step;
        std::string text;
    };
    const Case cases[] = {
        {[](Connection&) { throw DbError::not_found("report"); }, "not found: report"},
        {[](Connection&) { throw DbError::migration("项目名称不匹配"); }, "migration error: 项目名称不匹配"},
        {[](Connection& c) {
             // The message comes from a real SQLite abort, which shows that a trigger's text
             // arrives with only the "sqlite error: " prefix. Temporary objects belong to this
             // connection, so the file's schema stays unchanged.
             c.execute_batch(
                 "CREATE TEMP TABLE g (v); CREATE TEMP TRIGGER g_guard BEFORE INSERT ON g "
                 "BEGIN SELECT RAISE(ABORT, '该目录仍关联未归档项目'); END;");
             c.execute("INSERT INTO g (v) VALUES (1)");
         },
         "sqlite error: 该目录仍关联未归档项目"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_db_error(shared, c.step), c.text);
}

TEST(SharedConnection, SetDbReplacesTheInstalledConnection) {
    testing::TempDir dir;
    SharedConnection shared;
    shared.set_db(open_database(dir / "first.db"));
    shared.set_db(open_database(dir / "second.db"));
    // Asks SQLite itself which file is open. Only the end of the path is compared, because the
    // temporary directory in front of it varies.
    const auto file = shared.with_db([](Connection& c) { return *c.query_text("SELECT file FROM pragma_database_list WHERE name = 'main'"); });
    EXPECT_TRUE(file.ends_with("second.db")) << file;
}

// A reader runs beside a closure that holds the shared connection, sees what was
// committed, refuses writes, and follows the installed connection.
TEST(SharedConnection, ReadersRunBesideTheLockAndOnlyRead) {
    testing::TempDir dir;
    SharedConnection shared;
    shared.set_db(open_database(dir / "first.db"));
    shared.with_db([](Connection& c) { c.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('k', 'v', 1)"); });

    // The first promise reports that the closure has begun, the second keeps it inside until the
    // test lets go.
    std::promise<void> holding, release;
    std::thread holder([&] {
        shared.with_db([&](Connection&) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    // Without this wait the reader could finish before the holder has the connection, and the test
    // would prove nothing.
    holding.get_future().wait();
    std::optional<std::string> seen;
    std::string write_error;
    std::thread reader([&] {
        shared.as_reader([&] {
            seen = shared.with_db([](Connection& c) { return c.query_text("SELECT value FROM app_settings WHERE key = 'k'"); });
            write_error = run_db_error(shared, [](Connection& c) { c.execute("DELETE FROM app_settings"); });
        });
    });
    // If the read needed the holder's connection this join would never return, because release is
    // set only after it.
    reader.join();  // did not wait for the holder
    release.set_value();
    holder.join();
    EXPECT_EQ(seen, "v");
    EXPECT_EQ(write_error, "sqlite error: attempt to write a readonly database");
    // Counted through the shared connection, outside any reader scope, to confirm that the refused
    // DELETE removed nothing.
    EXPECT_EQ(shared.with_db([](Connection& c) { return c.query_int("SELECT count(*) FROM app_settings WHERE key = 'k'"); }), 1);

    // One thread keeps its reader across calls; a replaced or removed connection is followed.
    const auto file = [&] {
        std::string out;
        shared.as_reader([&] {
            out = shared.with_db([](Connection& c) { return *c.query_text("SELECT file FROM pragma_database_list WHERE name = 'main'"); });
        });
        return out;
    };
    EXPECT_TRUE(file().ends_with("first.db"));
    shared.set_db(open_database(dir / "second.db"));
    EXPECT_TRUE(file().ends_with("second.db"));
    shared.take_db();
    std::string none;
    shared.as_reader([&] { none = run_db_error(shared, [](Connection&) {}); });
    EXPECT_EQ(none, "数据库未初始化");
}

// A commit that lands between two reads of one call is not seen by either; the next
// call sees it.
TEST(SharedConnection, AReaderCallReadsOneSnapshot) {
    testing::TempDir dir;
    SharedConnection shared;
    shared.set_db(open_database(dir / "q.db"));
    // Called inside as_reader, so both counts of one call go through the reader.
    const auto count = [&] {
        return shared.with_db([](Connection& c) { return *c.query_int("SELECT count(*) FROM app_settings"); });
    };
    std::vector<std::int64_t> seen;
    std::thread reader([&] {
        for (int call = 0; call < 2; ++call) {
            shared.as_reader([&] {
                seen.push_back(count());
                // The insert needs a thread of its own: this one is inside a reader scope, where
                // writes are refused.
                std::thread writer([&] {
                    shared.with_db([&](Connection& c) {
                        // The key changes with the call, k0 and then k1, so each call adds a new
                        // row.
                        c.execute("INSERT INTO app_settings (key, value, updated_at) VALUES (?1, 'v', 1)",
                                  "k" + std::to_string(call));
                    });
                });
                // The commit is complete before the second count, so an equal count can only come
                // from the snapshot.
                writer.join();
                seen.push_back(count());
            });
        }
    });
    reader.join();
    // Starting from n rows, the four values are n, n, n+1, n+1. Comparing with seen[0] rather than
    // zero makes any rows already in the table irrelevant.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], seen[0]) << "a commit landed inside one call";
    EXPECT_EQ(seen[2], seen[0] + 1) << "the next call sees it";
    EXPECT_EQ(seen[3], seen[2]);
}

// A thread that outlives one instance (the IPC thread, a test's own) reads through the
// next one's file, even when that one lives at the same address.
TEST(SharedConnection, AReaderKeptFromAnEarlierInstanceIsNotReused) {
    testing::TempDir dir;
    // Raw storage makes both instances live at one address, so a reader remembered by address
    // alone would still answer "first" in the second pass.
    alignas(SharedConnection) unsigned char storage[sizeof(SharedConnection)];
    std::string seen;
    for (const char* name : {"first", "second"}) {
        auto* shared = new (storage) SharedConnection;
        // The row is written before the connection is handed over, so each file names itself.
        Connection connection = open_database(dir / (std::string(name) + ".db"));
        connection.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('which', ?1, 0)", name);
        shared->set_db(std::move(connection));
        shared->as_reader([&] {
            seen = *shared->with_db([](Connection& c) {
                return c.query_text("SELECT value FROM app_settings WHERE key = 'which'");
            });
        });
        EXPECT_EQ(seen, name);
        // An object made by placement new must be destroyed by hand, and before the next pass
        // builds another in the same storage.
        shared->~SharedConnection();
    }
}

}  // namespace
}  // namespace qalo
