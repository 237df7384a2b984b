#include <gtest/gtest.h>

#include "db/shared_connection.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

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
    ran = false;
    EXPECT_TRUE(shared.take_db().has_value());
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
    const auto file = shared.with_db([](Connection& c) { return *c.query_text("SELECT file FROM pragma_database_list WHERE name = 'main'"); });
    EXPECT_TRUE(file.ends_with("second.db")) << file;
}

}  // namespace
}  // namespace qalo
