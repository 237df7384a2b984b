/*
 * Runs system commands by name through the fixture's invoke, which returns a Json holding ok or
 * error. Where a command alone can't set up or show a state, the tests reach around it: f.db for
 * rows, f.state for the watcher, f.app for the faked window, opener and autostart. Each test
 * builds its own fixture, but the steps inside a test build on one another, so moving a line can
 * change what later ones expect.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "app/window_geometry.hpp"
#include "db/settings.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

using testing::CommandFixture;

TEST(AppSettings, ReadWriteAndNoDatabase) {
    CommandFixture f;
    EXPECT_EQ(f.invoke("app_settings_get", {{"key", "locale"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(f.invoke("app_settings_set", {{"key", "locale"}, {"value", "en-US"}}), (Json{{"ok", nullptr}}));
    // Keys are compared with case, so this makes a second setting and leaves locale at en-US. Its
    // empty value is read back as an empty string, not as the null that an unset key gives.
    EXPECT_EQ(f.invoke("app_settings_set", {{"key", "Locale"}, {"value", ""}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(f.invoke("app_settings_get", {{"key", "locale"}}), (Json{{"ok", "en-US"}}));
    EXPECT_EQ(f.invoke("app_settings_get", {{"key", "Locale"}}), (Json{{"ok", ""}}));
    EXPECT_EQ(f.invoke("app_settings_get", {{"key", "cache_limit_bytes"}}), (Json{{"ok", "2147483648"}}));
    // A record that can't be read answers with an error rather than null, which keeps it apart
    // from a key that is not set.
    EXPECT_EQ(f.invoke("app_settings_get", {{"key", "cache_last_auto_cleanup_at"}}),
              (Json{{"error", "数据库中的记录格式不符，无法读取"}}));
    EXPECT_EQ(f.invoke("app_settings_set", {{"key", "locale"}}),
              (Json{{"error", "invalid args `value` for command `app_settings_set`: command app_settings_set missing "
                              "required key value"}}));
    // Locale has its own row and the call without a value added none, so one row is left for
    // locale.
    EXPECT_EQ(f.db([](Connection& c) { return *c.query_int("SELECT COUNT(*) FROM app_settings WHERE key = 'locale'"); }), 1);

    // Built with false, the fixture has no database. Reads and writes then give the same error; a
    // read does not answer null as if the key were merely unset.
    CommandFixture none(false);
    EXPECT_EQ(none.invoke("app_settings_get", {{"key", "locale"}}), (Json{{"error", "数据库未初始化"}}));
    EXPECT_EQ(none.invoke("app_settings_set", {{"key", "a"}, {"value", "b"}}), (Json{{"error", "数据库未初始化"}}));
}

TEST(WindowGeometry, OnlyACompleteValidGeometryIsUsed) {
    CommandFixture f;
    struct Case {
        const char *x, *y, *width, *height;
        bool valid;
    };
    // Width and height must lie within bounds: 640 by 400 and 8000 by 8000 pass, while a width of
    // 639 or a height of 8001 fails. Positions may be negative, as on a screen left of the main
    // one, but must fit a signed 32-bit number, so 2147483648 is one too many. A null pointer
    // means that the row is missing.
    const Case cases[] = {
        {"-1920", "0", "1240", "720", true},  {"+10", "20", "640", "400", true},  {"0", "0", "8000", "8000", true},
        {"0", "0", "639", "720", false},      {"0", "0", "1240", "8001", false}, {"12.5", "0", "1240", "720", false},
        {" 100", "0", "1240", "720", false},  {"", "0", "1240", "720", false},   {"0", "0", "-1240", "720", false},
        {"2147483648", "0", "1240", "720", false}, {"0", nullptr, "1240", "720", false},
    };
    for (const auto& c : cases) {
        const auto geometry = f.db([&](Connection& conn) {
            // Clears the rows of the case before. Otherwise the case without window_y would find
            // the 0 left by its predecessor and pass as complete.
            conn.execute("DELETE FROM app_settings WHERE key LIKE 'window_%'");
            const std::pair<const char*, const char*> values[] = {
                {"window_x", c.x}, {"window_y", c.y}, {"window_width", c.width}, {"window_height", c.height}};
            for (const auto& [key, value] : values) {
                if (value != nullptr) set_app_setting(conn, key, value);
            }
            return read_window_geometry(conn);
        });
        // y is the one column with a null in the table, and streaming a null char pointer is
        // undefined, hence the dash. A null added in another column needs the same care.
        EXPECT_EQ(geometry.has_value(), c.valid) << c.x << " " << (c.y ? c.y : "-") << " " << c.width << " " << c.height;
    }
    // The last case left x, width and height in place but no y, so saving has to replace three
    // rows and add one.
    f.db([](Connection& c) { save_window_geometry(c, WindowBounds{-5, 7, 1300, 800}); });
    const auto saved = f.db([](Connection& c) { return read_window_geometry(c); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->x, -5);
    EXPECT_EQ(saved->height, 800u);
}

TEST(ListDir, DirectoriesFirstThenCaseFoldedNames) {
    CommandFixture f;
    const auto dir = f.env.dir / "listing";
    std::filesystem::create_directories(dir / "sub");
    // Each temporary stream closes at the end of its statement, so the five bytes are on disk
    // before the size is read and before the older date is set on b.txt; a later write would renew
    // that date.
    for (const char* name : {"b.txt", "A.txt", "a.txt"}) std::ofstream(dir / name) << "12345";
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
    // A file dated before 1970.
    const timeval old_times[2] = {{-100, 0}, {-100, 0}};
    ::utimes((dir / "b.txt").c_str(), old_times);

    const Json reply = f.invoke("list_dir", {{"path", dir.string()}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const Json& entries = reply["ok"];
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]["name"], "sub");
    EXPECT_TRUE(entries[0]["is_dir"]);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e["name"]);
    // "A.txt" and "a.txt" are equal after lower-casing and keep their enumeration order.
    EXPECT_TRUE((names == std::vector<std::string>{"sub", "A.txt", "a.txt", "b.txt", "link"}) ||
                (names == std::vector<std::string>{"sub", "a.txt", "A.txt", "b.txt", "link"}));
    // A link to a directory is listed as the link itself: not a directory, size 0, and sorted by
    // name among the files, hence last.
    const Json& link = entries[4];
    EXPECT_FALSE(link["is_dir"]);
    EXPECT_EQ(link["size"], 0);
    // b.txt is dated 100 seconds before 1970, and the reply gives 0 instead of a negative time.
    EXPECT_EQ(entries[3]["modified"], 0);
    EXPECT_EQ(entries[3]["size"], 5);
    EXPECT_EQ(entries[3]["path"], (dir / "b.txt").string());
    std::vector<std::string> keys;
    for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
    // The order is part of the check: the keys come in the order they were inserted, not sorted by
    // name.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "is_dir", "modified", "size"}));

    std::filesystem::create_directories(f.env.dir / "empty");
    EXPECT_EQ(f.invoke("list_dir", {{"path", (f.env.dir / "empty").string()}}), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(f.invoke("list_dir", {{"path", (f.env.dir / "missing").string()}}),
              (Json{{"error", "文件或文件夹不存在"}}));
}

TEST(OpenFile, ChecksExistenceBeforeOpening) {
    CommandFixture f;
    const auto file = f.env.dir / "doc.txt";
    std::ofstream(file) << "x";
    EXPECT_EQ(f.invoke("open_file", {{"path", file.string()}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(f.invoke("open_file", {{"path", (f.env.dir / "none.txt").string()}}),
              (Json{{"error", "文件或文件夹不存在"}}));
    // The missing file must not reach the opener, so the first path is the single one recorded.
    EXPECT_EQ(f.app.opener_.opened, std::vector<std::string>{file.string()});
}

TEST(SystemCommands, AutostartWebviewWatcherAndRestart) {
    CommandFixture f;
    EXPECT_EQ(f.invoke("autostart_status"), (Json{{"ok", false}}));
    // The reply is the state after the change, not a mark of success, so switching off answers
    // false.
    EXPECT_EQ(f.invoke("set_autostart", {{"enabled", true}}), (Json{{"ok", true}}));
    EXPECT_EQ(f.invoke("set_autostart", {{"enabled", false}}), (Json{{"ok", false}}));
    f.app.autostart_.fail = true;
    EXPECT_EQ(f.invoke("set_autostart", {{"enabled", true}}),
              (Json{{"error", "无法写入自启动项: 没有访问权限"}}));

    EXPECT_EQ(f.invoke("clear_webview_data"), (Json{{"error", "主窗口不存在"}}));
    f.app.window_open = true;
    EXPECT_EQ(f.invoke("clear_webview_data"), (Json{{"ok", nullptr}}));

    EXPECT_EQ(f.invoke("watcher_status"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(f.invoke("set_watcher_paused", {{"paused", true}}), (Json{{"ok", nullptr}}));
    // The flag is shared with the watcher entry. set_watcher_paused turns it to true, and
    // watcher_status reports that value; before an entry was set, both commands answered null.
    auto paused = std::make_shared<std::atomic<bool>>(false);
    f.state.watcher.set(MainWorkspaceWatcher{nullptr, "/work/space", paused});
    EXPECT_EQ(f.invoke("set_watcher_paused", {{"paused", true}}), (Json{{"ok", true}}));
    EXPECT_EQ(f.invoke("watcher_status").dump(), R"({"ok":{"paused":true,"root":"/work/space"}})");
    // Paths are compared as written: the trailing slash makes this a different path and the
    // watcher stays, while the exact text below removes it.
    f.state.watcher.stop_for_path("/work/space/");
    EXPECT_TRUE(f.state.watcher.watched_path());
    f.state.watcher.stop_for_path("/work/space");
    EXPECT_FALSE(f.state.watcher.watched_path());

    EXPECT_EQ(f.invoke("restart_after_restore"), (Json{{"error", "没有待执行恢复"}}));
}

}  // namespace
}  // namespace qalo
