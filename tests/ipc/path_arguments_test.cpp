// Text arguments that name a file or folder, over every command that takes one: a NUL
// inside would cut the C string the system sees, so such a text is refused whole.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "workspace/main_watcher.hpp"
#include "workspace/workspace_fixture.hpp"

namespace qalo::testing {
namespace {

class PathArguments : public WorkspaceFixture {};

struct PathCase {
    const char* cmd;
    // The arguments, given a text that names something real.
    std::function<Json(const std::string& real)> args;
    bool names_folder;  // else a file
};

TEST_F(PathArguments, ATextHoldingANulIsRefusedAndNothingHappens) {
    const auto dir = folder("项目");
    folder("项目/inside");
    const auto file = dir / "notes.txt";
    write_file(file, "x");
    const std::int64_t work_id = work("论文");
    const std::string nul("\0", 1);

    const std::vector<PathCase> cases = {
        {"list_dir", [](const std::string& p) { return Json{{"path", p}}; }, true},
        {"open_file", [](const std::string& p) { return Json{{"path", p}}; }, false},
        {"reveal_in_explorer", [](const std::string& p) { return Json{{"path", p}}; }, false},
        {"bind_workspace", [](const std::string& p) { return Json{{"name", "主目录"}, {"path", p}}; }, true},
        {"attach_work_folder", [&](const std::string& p) { return Json{{"workId", work_id}, {"path", p}}; }, true},
        {"add_work_file_ref", [&](const std::string& p) { return Json{{"workId", work_id}, {"path", p}}; }, false},
        {"app_settings_set", [](const std::string& p) { return Json{{"key", "main_workspace"}, {"value", p}}; }, true},
    };
    for (const PathCase& c : cases) {
        const std::string real = (c.names_folder ? dir : file).string();
        for (const std::string& text : {real + nul + "/etc", real + nul, nul + real, nul}) {
            SCOPED_TRACE(std::string(c.cmd) + " " + Json(text).dump());
            EXPECT_EQ(invoke(c.cmd, c.args(text)), (Json{{"error", "路径不能包含空字符"}}));
        }
    }

    // Nothing listed, opened, bound, watched, attached, referenced or stored.
    EXPECT_TRUE(app.opener_.opened.empty());
    EXPECT_TRUE(app.opener_.revealed.empty());
    EXPECT_EQ(ok(invoke("get_workspaces")), Json::array());
    EXPECT_FALSE(state.watcher.watched_path());
    EXPECT_FALSE(setting("main_workspace"));
    EXPECT_EQ(db([](Connection& c) { return *c.query_int("SELECT COUNT(*) FROM work_file_refs"); }), 0);

    // The same texts without the NUL do what they say.
    const Json listed = ok(invoke("list_dir", {{"path", dir.string()}}));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "inside");
    EXPECT_EQ(ok(invoke("add_work_file_ref", {{"workId", work_id}, {"path", file.string()}}))["path"], file.string());
    ok(invoke("open_file", {{"path", file.string()}}));
    EXPECT_EQ(app.opener_.opened, std::vector<std::string>{file.string()});
}

// Other settings are plain texts; only those that become a path refuse a NUL.
TEST_F(PathArguments, OtherSettingsKeepTheirText) {
    const std::string text("a\0b", 3);
    EXPECT_EQ(invoke("app_settings_set", {{"key", "locale"}, {"value", text}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(invoke("app_settings_get", {{"key", "locale"}}), (Json{{"ok", text}}));
}

}  // namespace
}  // namespace qalo::testing
