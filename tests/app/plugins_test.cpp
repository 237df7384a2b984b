/*
 * Sends plugin commands to a PluginRouter built on the headless desktop and a fake shell, then
 * checks both the reply and what the fakes recorded. Requests pass through call(), which turns the
 * callback reply into a Json with one key, ok or error. Order matters within a test: an answer is
 * queued before the call that uses it, and requests, opened paths and events are read afterwards.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/plugins.hpp"
#include "platform/desktop.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

// Sees what the facilities ask of the shell's window.
class WindowedApp : public testing::FakeAppHandle {
public:
    // There is no window to wait for, so the event goes out at once and the test can look for it
    // right after the press.
    void bring_up_for_capture(const std::string& event, const Json& payload) override {
        ++brought_up;
        emit(event, payload);
    }
    void page_listening() override { ++pages_listening; }
    int brought_up = 0;
    int pages_listening = 0;
};

class Plugins : public ::testing::Test {
protected:
    DesktopFacilities desktop = make_headless_desktop();
    WindowedApp app;
    // Declared last because it is built from desktop and app: members are constructed in this
    // order and destroyed in reverse.
    PluginRouter router{desktop, app.opener_, app};

    // Waits on a future, so it works whether the router answers inside handle() or later from
    // another thread; a command that gets no reply would hang the test. The callback shares
    // ownership of the promise and so keeps it alive for as long as the callback exists. A second
    // reply would throw, since a promise takes one value.
    Json call(const std::string& cmd, Json args) {
        auto done = std::make_shared<std::promise<IpcReply>>();
        IpcCall c;
        c.cmd = cmd;
        c.args = std::make_shared<const Json>(std::move(args));
        c.reply = [done](IpcReply reply) { done->set_value(std::move(reply)); };
        router.handle(std::move(c));
        IpcReply reply = done->get_future().get();
        return reply.ok ? Json{{"ok", *reply.value}} : Json{{"error", reply.error}};
    }
};

TEST_F(Plugins, FacilitiesAnswerTheirCalls) {
    auto& dialogs = static_cast<ScriptedDialogs&>(*desktop.dialogs);
    // One scripted answer serves one dialog: the first open takes this path, the second finds the
    // queue empty and replies null.
    dialogs.answers.push_back(std::vector<std::string>{"/home/u/project"});
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "选择文件夹"}}}}),
              (Json{{"ok", "/home/u/project"}}));
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_TRUE(dialogs.requests[0].directory);
    EXPECT_EQ(dialogs.requests[0].title, "选择文件夹");
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), (Json{{"ok", nullptr}}));  // cancelled

    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "提醒"}, {"body", "开会"}}}}), (Json{{"ok", nullptr}}));
    auto& notifier = static_cast<RecordingNotifier&>(*desktop.notifier);
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0], (std::pair<std::string, std::string>{"提醒", "开会"}));

    EXPECT_EQ(call("plugin:opener|open_path", {{"path", "/tmp/a.pdf"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(app.opener_.opened, std::vector<std::string>{"/tmp/a.pdf"});
    EXPECT_EQ(call("plugin:opener|open_path", Json::object()), (Json{{"error", "missing path"}}));
    EXPECT_EQ(call("plugin:unknown|thing", Json::object()), (Json{{"error", "Command plugin:unknown|thing not found"}}));
}

// The facilities that take a path refuse one holding a NUL, as the commands do.
TEST_F(Plugins, APathHoldingANulIsRefused) {
    // The explicit length, 10 + 1 + 11 = 22, keeps what follows the NUL. Built from the literal
    // alone, the string would end at /tmp/a.pdf and be an ordinary path.
    const std::string path("/tmp/a.pdf\0/etc/passwd", 22);
    const Json refused{{"error", "路径不能包含空字符"}};
    EXPECT_EQ(call("plugin:opener|open_path", {{"path", path}}), refused);
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", path}}), refused);
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"defaultPath", path}}}}), refused);
    EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", path}}}}), refused);
    EXPECT_TRUE(app.opener_.opened.empty());
    EXPECT_TRUE(app.opener_.revealed.empty());
    EXPECT_TRUE(static_cast<ScriptedDialogs&>(*desktop.dialogs).requests.empty());
}

// The page registers the shortcut once it listens; a press brings the window up for it.
TEST_F(Plugins, ShortcutPressBecomesAnEvent) {
    EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcut", "CommandOrControl+Shift+Space"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(app.pages_listening, 1);
    static_cast<RecordingShortcut&>(*desktop.shortcut).press("CommandOrControl+Shift+Space");
    EXPECT_EQ(app.brought_up, 1);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "global-shortcut");
    EXPECT_EQ(app.events[0].second, (Json{{"shortcut", "CommandOrControl+Shift+Space"}, {"state", "Pressed"}}));
}

}  // namespace
}  // namespace qalo
