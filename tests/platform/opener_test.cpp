/*
 * Swaps the process spawner of the xdg-open opener for a lambda that records each argv, so the
 * fixture's tests launch nothing on the desktop. They send paths and URLs through outcome(), which
 * folds the recorded command or the thrown error into one string that is compared with the
 * expected text. The last test stands outside the fixture and uses the default spawner with a PATH
 * holding no program, to see a real spawn fail. Expected system errors use Linux error numbers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/opener.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// A folder with one of each kind of entry; the opener's spawner only records.
class PlatformOpener : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir / "notes.txt") << "x";
        // Passed on bare, this name would be read by a program as an option; the relative-path
        // test opens it.
        std::ofstream(dir / "-x") << "looks like an option";
        fs::create_directory(dir / "folder");
        fs::create_symlink(dir / "notes.txt", dir / "link-to-file");
        fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
        // The target is not created, so following this link fails just as a missing path does.
        fs::create_symlink(dir / "nothing", dir / "dangling");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    }

    // The outcome: the argv spawned, or the error text.
    std::string outcome(const std::function<void(Opener&)>& act) {
        // The recorder outlives one call, so it is emptied here to judge each table row by its own
        // spawns alone.
        spawned.clear();
        try {
            act(*opener);
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(spawned.empty()) << "nothing may start after a refusal";
            return std::string("error: ") + e.what();
        }
        // Zero or several spawns become a text that matches no expected command, and front() below
        // is not reached with an empty vector.
        if (spawned.size() != 1) return "spawned " + std::to_string(spawned.size()) + " times";
        std::string text;
        for (const std::string& arg : spawned.front()) text += (text.empty() ? "" : " ") + arg;
        return text;
    }

    testing::TempDir dir;
    std::vector<Argv> spawned;
    // The lambda writes to spawned, which is declared earlier and therefore built before the
    // opener and destroyed after it.
    std::unique_ptr<Opener> opener = make_xdg_opener([this](const Argv& argv) { spawned.push_back(argv); });
};

TEST_F(PlatformOpener, OpensOnlyFilesAndFoldersByAbsolutePath) {
    const std::string d = dir.path().string();
    // Links are followed to decide whether the target may be opened, yet the command keeps the
    // link's own path. A fifo and a device exist but are refused for their kind.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {d + "/notes.txt", "xdg-open " + d + "/notes.txt"},
        {d + "/folder", "xdg-open " + d + "/folder"},
        {d + "/link-to-file", "xdg-open " + d + "/link-to-file"},
        {d + "/link-to-folder", "xdg-open " + d + "/link-to-folder"},
        {d + "/missing", "error: No such file or directory (os error 2)"},
        {d + "/dangling", "error: No such file or directory (os error 2)"},
        {d + "/notes.txt/inside", "error: Not a directory (os error 20)"},
        {d + "/fifo", "error: 只能打开文件或文件夹"},
        {"/dev/null", "error: 只能打开文件或文件夹"},
        {"", "error: No such file or directory (os error 2)"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(outcome([&](Opener& o) { o.open_path(path); }), expected) << path;
}

TEST_F(PlatformOpener, RelativePathStartingWithADashBecomesAbsolute) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    // The bare name resolves only from inside the test folder. The working directory belongs to
    // the whole process, so it is put back before the result is checked.
    const std::string result = outcome([](Opener& o) { o.open_path("-x"); });
    fs::current_path(previous);
    EXPECT_EQ(result, "xdg-open " + (dir.path() / "-x").string());
}

TEST_F(PlatformOpener, RevealOpensTheFolderHoldingThePath) {
    const std::string d = dir.path().string();
    // A folder is opened itself, while other names give their parent. The last name need not
    // exist: folder/not-yet-there.txt opens folder, but no-folder/file.txt fails because its
    // parent is missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {d + "/notes.txt", "xdg-open " + d},
        {d + "/folder", "xdg-open " + d + "/folder"},
        {d + "/folder/", "xdg-open " + d + "/folder/"},
        {d + "/link-to-folder", "xdg-open " + d + "/link-to-folder"},
        {d + "/folder/not-yet-there.txt", "xdg-open " + d + "/folder"},
        {d + "/no-folder/file.txt", "error: No such file or directory (os error 2)"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(outcome([&](Opener& o) { o.reveal(path); }), expected) << path;
}

TEST_F(PlatformOpener, OpensOnlyWebAndMailAddresses) {
    // The scheme is matched without regard to case and the address is passed on unchanged. A
    // scheme with nothing after it and an address with a line break are both refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://example.com/a?b=c d", "xdg-open https://example.com/a?b=c d"},
        {"http://127.0.0.1:8080/", "xdg-open http://127.0.0.1:8080/"},
        {"HTTPS://EXAMPLE.COM", "xdg-open HTTPS://EXAMPLE.COM"},
        {"mailto:someone@example.com", "xdg-open mailto:someone@example.com"},
        {"file:///etc/passwd", "error: 不支持的链接"},
        {"javascript:alert(1)", "error: 不支持的链接"},
        {"--help", "error: 不支持的链接"},
        {"https://", "error: 不支持的链接"},
        {"https://example.com/\nsecond-line", "error: 不支持的链接"},
        {"", "error: 不支持的链接"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(outcome([&](Opener& o) { o.open_url(url); }), expected) << url;
}

TEST(PlatformOpenerSpawn, MissingProgramFailsWithTheSystemText) {
    testing::TempDir empty;
    testing::EnvGuard env;
    env.set("PATH", empty.path().string());  // no xdg-open to find, so nothing starts
    const auto opener = make_xdg_opener();
    try {
        // The address is one the opener accepts, so the error comes from the spawn and not from
        // the address check.
        opener->open_url("https://example.com/");
        FAIL() << "expected the spawn to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace qalo
