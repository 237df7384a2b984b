/*
 * Exercises the desktop layer at two levels: the headless facilities, which record calls or play
 * back scripted answers, and the GTK desktop, started both with and without a display.
 * Accelerators link the two: a table fixes how spellings reduce to one keybinder form, and the
 * shortcut tests expect different spellings to name the same keys. The test without a display
 * changes the process environment, so it goes through ScopedEnv, which restores it.
 */
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace qalo {
namespace {

// A nullopt expected value means the text must be refused.
struct AcceleratorCase {
    const char* given;
    std::optional<std::string> expected;
};

// Exactly one key is required and modifiers are optional: f12 passes, while Ctrl alone and
// Ctrl+A+B do not. Repeated modifiers collapse. An empty piece between plus signs is refused, so
// the plus key has to be spelled Plus. F24 is accepted, F0 and F25 are not.
TEST(DesktopAccelerator, TranslatesToKeybinderForm) {
    const AcceleratorCase cases[] = {
        {"CommandOrControl+Shift+Space", "<Control><Shift>space"},
        {"CmdOrCtrl+K", "<Control>k"},
        {"Control+Alt+Delete", "<Control><Alt>Delete"},
        {"Shift+Ctrl+A", "<Control><Shift>a"},  // one spelling whatever the order
        {"ctrl+shift+7", "<Control><Shift>7"},
        {"Option+Up", "<Alt>Up"},
        {"Super+Enter", "<Super>Return"},
        {"Meta+Escape", "<Super>Escape"},
        {"Command+Tab", "<Super>Tab"},
        {"Alt+Down", "<Alt>Down"},
        {"Ctrl+Left", "<Control>Left"},
        {"Ctrl+Right", "<Control>Right"},
        {"Ctrl+Plus", "<Control>plus"},
        {"Ctrl+Ctrl+B", "<Control>b"},
        {"Alt+F4", "<Alt>F4"},
        {"f12", "F12"},
        {"F24", "F24"},
        {"", std::nullopt},
        {"Ctrl", std::nullopt},
        {"Ctrl+Shift", std::nullopt},
        {"Ctrl+A+B", std::nullopt},
        {"Ctrl++", std::nullopt},
        {"+A", std::nullopt},
        {"A+", std::nullopt},
        {"Ctrl+F25", std::nullopt},
        {"Ctrl+F0", std::nullopt},
        {"Hyper+A", std::nullopt},
        {"Ctrl+Foo", std::nullopt},
        {"Ctrl+\xC3\xA4", std::nullopt},  // ä
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_keybinder_accelerator(c.given), c.expected) << c.given;
    }
}

TEST(DesktopHeadless, ScriptedDialogsAnswerInTurnThenCancel) {
    ScriptedDialogs dialogs;
    dialogs.answers.push_back(std::vector<std::string>{"/tmp/a.pdf", "/tmp/b.pdf"});
    dialogs.answers.push_back(std::nullopt);

    DialogRequest open;
    open.multiple = true;
    open.filters = {{"PDF", {"pdf"}}};
    DialogRequest folder;
    folder.directory = true;
    folder.title = "选择文件夹";

    EXPECT_EQ(dialogs.pick(open), (std::vector<std::string>{"/tmp/a.pdf", "/tmp/b.pdf"}));
    EXPECT_EQ(dialogs.pick(folder), std::nullopt);
    EXPECT_EQ(dialogs.pick(folder), std::nullopt);  // queue used up: cancelled

    // Every pick records its request, even when no answer is left, hence three requests for two
    // answers. The ASSERT keeps the indexing below in range.
    ASSERT_EQ(dialogs.requests.size(), 3u);
    EXPECT_TRUE(dialogs.requests[0].multiple);
    EXPECT_EQ(dialogs.requests[0].filters.at(0).extensions, std::vector<std::string>{"pdf"});
    EXPECT_TRUE(dialogs.requests[1].directory);
    EXPECT_EQ(dialogs.requests[1].title, "选择文件夹");
}

TEST(DesktopHeadless, RecordingShortcutFiresTheBoundHandler) {
    RecordingShortcut shortcut;
    int captures = 0;
    int replaced = 0;
    EXPECT_TRUE(shortcut.register_shortcut("CommandOrControl+Shift+Space", [&] { ++captures; }));
    EXPECT_FALSE(shortcut.register_shortcut("Ctrl+Nonsense", [] {}));
    // Lists the spelling given at registration, not the keybinder form, and leaves out the refused
    // one.
    EXPECT_EQ(shortcut.registered(), std::vector<std::string>{"CommandOrControl+Shift+Space"});

    EXPECT_TRUE(shortcut.press("Ctrl+Shift+Space"));  // same keys, other spelling
    EXPECT_EQ(captures, 1);
    EXPECT_FALSE(shortcut.press("Ctrl+Space"));

    // Registering the same keys again replaces the handler.
    EXPECT_TRUE(shortcut.register_shortcut("Shift+CmdOrCtrl+Space", [&] { ++replaced; }));
    EXPECT_TRUE(shortcut.press("CommandOrControl+Shift+Space"));
    // captures stays at 1 because the earlier handler was replaced rather than joined by the new
    // one.
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(replaced, 1);

    shortcut.unregister_shortcut("Ctrl+Shift+Space");
    EXPECT_FALSE(shortcut.press("CommandOrControl+Shift+Space"));
    EXPECT_TRUE(shortcut.registered().empty());
}

TEST(DesktopHeadless, ShortcutHandlerMayUnregisterItself) {
    RecordingShortcut shortcut;
    // The handler removes its own entry while it is running, so press has to keep the callable
    // alive until the call returns.
    ASSERT_TRUE(shortcut.register_shortcut("Alt+Q", [&] { shortcut.unregister_shortcut("Alt+Q"); }));
    EXPECT_TRUE(shortcut.press("Alt+Q"));
    EXPECT_FALSE(shortcut.press("Alt+Q"));
}

TEST(DesktopHeadless, FacilitiesRecordAndRefuseTheTray) {
    auto desktop = make_headless_desktop();
    EXPECT_THROW(desktop.tray->show(TraySpec{"qalo-desktop-tray", "Qalo Desktop", {}, {}, {}}),
                 std::runtime_error);

    desktop.notifier->notify("分析完成", "3 个文件");
    desktop.notifier->notify("", "");
    auto* recorded = dynamic_cast<RecordingNotifier*>(desktop.notifier.get());
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->shown, (std::vector<std::pair<std::string, std::string>>{
                                   {"分析完成", "3 个文件"}, {"", ""}}));

    EXPECT_EQ(desktop.dialogs->pick(DialogRequest{}), std::nullopt);
    EXPECT_TRUE(desktop.shortcut->register_shortcut("Ctrl+K", [] {}));
}

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // Copies the old value into a string, because a later setenv or unsetenv may invalidate
        // the pointer getenv returned. nullopt records that the variable was unset.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // Undoes in reverse order so that repeated sets of one name end at the oldest value: A
        // changed to B and then C saves A, B, and restores B, then A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DesktopGtk, StartingWithoutADisplayThrows) {
    ScopedEnv env;
    env.set("DISPLAY", nullptr);
    env.set("WAYLAND_DISPLAY", nullptr);
    // Without WAYLAND_DISPLAY GDK would still try "wayland-0" inside a desktop session.
    env.set("GDK_BACKEND", "x11");
    EXPECT_THROW(make_gtk_desktop(), std::runtime_error);
    EXPECT_THROW(make_gtk_desktop(), std::runtime_error);  // a failed start leaves nothing behind
}

TEST(DesktopGtk, RestartsAfterTheLastFacilityIsGone) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    // The second round starts GTK again after the first round's tray, the last facility alive, has
    // been destroyed at the end of the loop body.
    for (int round = 0; round < 2; ++round) {
        auto desktop = make_gtk_desktop();
        EXPECT_FALSE(desktop.shortcut->register_shortcut("Ctrl+Nonsense", [] {}));
        desktop.shortcut->unregister_shortcut("Ctrl+Alt+F13");
        // Must be moved out before desktop is emptied, which destroys the facilities still in it.
        auto tray = std::move(desktop.tray);
        desktop = {};  // the tray alone keeps GTK running
        EXPECT_NO_THROW(tray->show(TraySpec{"qalo-desktop-test", "Qalo Desktop", {{"show", "显示"}}, {}, {}}));
    }
}

TEST(DesktopNotifier, BodiesStayPlainTextOnMarkupServers) {
    const std::string body = "等待 <b>A&B</b>，2025-06-08 10:00";
    // Ampersands introduced by the escaping are not escaped again; without markup support the body
    // has to pass unchanged.
    EXPECT_EQ(notification_body_text(body, true), "等待 &lt;b&gt;A&amp;B&lt;/b&gt;，2025-06-08 10:00");
    EXPECT_EQ(notification_body_text(body, false), body);
}

}  // namespace
}  // namespace qalo
