/*
 * Exercises the switch that starts the app at login by writing and removing a desktop entry, then
 * checks the quoting of the command line in it. Every fixture test points the config and home
 * folders into a temporary directory, so the entry's place, contents and absence can be read from
 * disk. The cases cover repeated calls, the choice of folder, failures to write and the isolated
 * test mode.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/autostart.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing entry shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The autostart object is built as a member, before SetUp changes the environment. The tests
// therefore rely on the folders being looked up at each call, not at construction.
class PlatformAutostart : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        env.set("HOME", (dir.path() / "home").string());
        env.set("QALO_ISOLATED_TEST", std::nullopt);  // the desktop's own rules, as a user gets them
    }
    fs::path entry_in(const fs::path& config) const { return config / "autostart" / "QaloDesktop.desktop"; }

    testing::TempDir dir;
    testing::EnvGuard env;
    std::unique_ptr<Autostart> autostart = make_xdg_autostart();
};

TEST_F(PlatformAutostart, WritesTheEntryAndRemovesItIdempotently) {
    EXPECT_FALSE(autostart->enabled());
    autostart->write(true);
    EXPECT_TRUE(autostart->enabled());

    // The whole file is compared, so the order of the keys and the final newline count too. The
    // quoting in Exec has its own test below.
    const std::string expected = "[Desktop Entry]\nType=Application\nName=Qalo Desktop\nExec=" +
                                 desktop_entry_exec(current_executable_path()) +
                                 "\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\nTerminal=false\n";
    EXPECT_EQ(read_file(entry_in(dir.path() / "config")), expected);
    autostart->write(true);  // rewriting an existing entry is fine
    EXPECT_EQ(read_file(entry_in(dir.path() / "config")), expected);

    autostart->write(false);
    EXPECT_FALSE(autostart->enabled());
    EXPECT_FALSE(fs::exists(entry_in(dir.path() / "config")));
    // Removing an entry that is already gone is no error.
    EXPECT_NO_THROW(autostart->write(false));
}

// The XDG rules accept only absolute paths, so a relative value is ignored and the entry goes
// under .config in the home folder.
TEST_F(PlatformAutostart, RelativeConfigHomeFallsBackToHome) {
    env.set("XDG_CONFIG_HOME", "relative/config");
    autostart->write(true);
    EXPECT_TRUE(fs::is_regular_file(entry_in(dir.path() / "home" / ".config")));
    EXPECT_TRUE(autostart->enabled());
}

// The path exists here, but only a regular file counts as an entry.
TEST_F(PlatformAutostart, AFolderInPlaceOfTheEntryIsNotEnabled) {
    fs::create_directories(entry_in(dir.path() / "config"));
    EXPECT_FALSE(autostart->enabled());
}

TEST_F(PlatformAutostart, UnwritableFolderFailsWithTheSystemText) {
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // write. With a file at "config", the autostart folder can't be made below it, which gives
    // error 20, ENOTDIR.
    std::ofstream(dir.path() / "config") << "a file where the folder should be";
    try {
        autostart->write(true);
        FAIL() << "expected the write to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "无法写入自启动项: Not a directory (os error 20)");
    }
    EXPECT_FALSE(autostart->enabled());
    // Nothing can exist below a plain file, so removal treats the entry as already absent.
    EXPECT_NO_THROW(autostart->write(false));
}

// The real home and config home must stay empty in isolated test mode.
TEST_F(PlatformAutostart, IsolatedTestModeKeepsTheEntryInTheTestRunsFolders) {
    const fs::path appdata = dir.path() / ".test-runtime" / "run" / "appdata";
    env.set("QALO_ISOLATED_TEST", "1");
    env.set("APPDATA", appdata.string());
    autostart->write(true);
    EXPECT_TRUE(autostart->enabled());
    EXPECT_TRUE(fs::is_regular_file(entry_in(appdata)));
    EXPECT_FALSE(fs::exists(dir.path() / "config"));
    EXPECT_FALSE(fs::exists(dir.path() / "home"));
    autostart->write(false);
    EXPECT_FALSE(autostart->enabled());
    EXPECT_FALSE(fs::exists(entry_in(appdata)));

    // Without APPDATA the write must fail: falling back to the usual folders would put the entry
    // where isolated mode must not touch. The query still answers false and does not throw.
    env.set("APPDATA", std::nullopt);
    EXPECT_THROW(autostart->write(true), std::runtime_error);
    EXPECT_FALSE(autostart->enabled());
    EXPECT_FALSE(fs::exists(dir.path() / "config"));
    EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

// Quoting first escapes " ` $ \ inside double quotes; the string-value rules then
// double every backslash, and % is doubled so it is never a field code.
TEST(PlatformAutostartExec, QuotesThePathForTheDesktopEntryFormat) {
    // One backslash becomes two by quoting and four by the string rules, and a quote ends up with
    // two backslashes before it. A real newline becomes the two characters \n, whose backslash is
    // not doubled. The --background argument stays outside the quotes, or it would be part of the
    // path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/qalo-desktop", R"("/usr/bin/qalo-desktop" --background)"},
        {"/opt/Qalo Desktop/qalo", R"("/opt/Qalo Desktop/qalo" --background)"},
        {R"(/opt/say "hi"/qalo)", R"("/opt/say \\"hi\\"/qalo" --background)"},
        {"/opt/$HOME/qalo", R"("/opt/\\$HOME/qalo" --background)"},
        {"/opt/`id`/qalo", R"("/opt/\\`id\\`/qalo" --background)"},
        {R"(/opt/back\slash/qalo)", R"("/opt/back\\\\slash/qalo" --background)"},
        {"/opt/100%/qalo", R"("/opt/100%%/qalo" --background)"},
        {"/opt/new\nline/qalo", R"("/opt/new\nline/qalo" --background)"},
    };
    for (const auto& [path, exec] : cases) EXPECT_EQ(desktop_entry_exec(path), exec) << path;
}

}  // namespace
}  // namespace qalo
