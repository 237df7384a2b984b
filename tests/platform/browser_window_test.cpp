#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/browser_window.hpp"
#include "platform/devtools_pipe.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With QALO_TEST_FAKE_BROWSER set, this binary plays the browser: it speaks the
// DevTools pipe on fds 3 and 4 with one page in one window, logs every command to
// "<profile>/log", and takes orders from files the test drops into the profile
// ("close-now" is the user closing the window).
[[noreturn]] void run_fake_browser() {
    // This runs before main, where no argv is at hand, so the arguments come from /proc, which
    // separates them with NUL bytes.
    std::vector<std::string> args;
    std::istringstream cmdline(read_file("/proc/self/cmdline"));
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    fs::path profile;
    std::string url, state = "normal";
    int left = 10, top = 10, width = 800, height = 600;
    for (const std::string& arg : args) {
        const auto value = [&](const char* prefix) { return arg.substr(std::string(prefix).size()); };
        if (arg.rfind("--user-data-dir=", 0) == 0) profile = value("--user-data-dir=");
        if (arg.rfind("--app=", 0) == 0) url = value("--app=");
        if (arg.rfind("--window-size=", 0) == 0) std::sscanf(value("--window-size=").c_str(), "%d,%d", &width, &height);
        if (arg.rfind("--window-position=", 0) == 0) std::sscanf(value("--window-position=").c_str(), "%d,%d", &left, &top);
    }
    // Both files are closed at the end of their statements and before the first command is
    // answered, so a test that has seen the window's bounds can read them complete.
    std::ofstream(profile / "argv") << json(args).dump();
    std::ofstream(profile / "pid") << ::getpid();
    std::ofstream log(profile / "log", std::ios::app);
    // Inherited from the test's environment when the browser is launched, so a test has to set it
    // before opening the window.
    const char* storage_error = std::getenv("QALO_TEST_FAKE_STORAGE_ERROR");

    // Removing the file both detects the order and uses it up, so each one acts once. The error
    // code overload keeps a missing file from throwing. On close-now the process exits without a
    // reply or a Browser.close, as when the user closes the window.
    const auto take_orders = [&] {
        std::error_code ec;
        if (fs::exists(profile / "close-now")) std::_Exit(0);
        if (fs::remove(profile / "minimize-now", ec)) state = "minimized";
        if (fs::remove(profile / "shrink-now", ec)) width = 500, height = 300;
    };
    const auto answer = [&](const json& message) {
        const std::string method = message.value("method", "");
        const json params = message.value("params", json::object());
        const std::string session = message.value("sessionId", "");
        // The line is flushed before the reply goes out, so once a call that waits for its reply
        // returns, its command is in the log. The JSON library sorts object keys, which is why the
        // expected strings in the tests have theirs in alphabetical order.
        log << method << ' ' << params.dump() << ' ' << session << std::endl;
        json result = json::object();
        std::string error;
        if (method == "Target.getTargets") {
            const auto target = [](const char* type, const char* id, const std::string& at) {
                return json{{"type", type}, {"targetId", id}, {"url", at}};
            };
            // The browser's own target comes first, so a driver that simply took the first entry
            // would get the wrong id and an error from the window lookup.
            result["targetInfos"] = json::array({target("browser_ui", "UI", "chrome://x/"), target("page", "PAGE", url)});
        } else if (method == "Browser.getWindowForTarget") {
            if (params.value("targetId", "") != "PAGE") error = "No target with given id found";
            result = {{"windowId", 7},
                      {"bounds", {{"left", left}, {"top", top}, {"width", width}, {"height", height}, {"windowState", state}}}};
        } else if (method == "Browser.setWindowBounds") {
            // Fields that are not sent keep their values, so a command with just a window state
            // leaves position and size alone.
            const json b = params.value("bounds", json::object());
            state = b.value("windowState", state);
            left = b.value("left", left), top = b.value("top", top);
            width = b.value("width", width), height = b.value("height", height);
        } else if (method == "Target.attachToTarget") {
            result["sessionId"] = "SESSION";
        } else if (method == "Page.navigate") {
            // Page and storage commands work only inside the attached session; sent without its id
            // they fail, so the tests notice a driver that skips attaching.
            if (session != "SESSION") error = "'Page.navigate' wasn't found";
            else url = params.value("url", url);
        } else if (method == "Storage.clearDataForOrigin" || method == "Network.clearBrowserCache") {
            if (session != "SESSION") error = "Internal error";
            else if (storage_error != nullptr && method == "Storage.clearDataForOrigin") error = storage_error;
        } else if (method != "Target.setDiscoverTargets" && method != "Target.activateTarget" && method != "Browser.close") {
            error = "'" + method + "' wasn't found";
        }
        json reply = {{"id", message["id"]}};
        if (error.empty()) reply["result"] = result;
        else reply["error"] = {{"code", -32000}, {"message", error}};
        // Each message on the pipe ends in a NUL byte, in both directions. A short write would
        // leave half a message, so the process gives up.
        const std::string text = reply.dump() + std::string(1, '\0');
        if (::write(4, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(1);
        // The reply is written before the exit, so the caller gets its answer and then sees the
        // pipe close.
        if (method == "Browser.close") std::_Exit(0);
    };

    // One read may bring part of a message or several at once; the framer holds the rest until the
    // NUL arrives.
    NulFramer framer;
    char chunk[65536];
    for (;;) {
        take_orders();
        pollfd in{3, POLLIN, 0};
        // The 20 ms limit lets order files be noticed even when no command comes in.
        if (::poll(&in, 1, 20) <= 0) continue;
        const ssize_t n = ::read(3, chunk, sizeof chunk);
        // End of file means the test side has closed the pipe, so the child does not outlive it.
        if (n <= 0) std::_Exit(0);
        for (const std::string& text : framer.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            // Orders are checked again before each answer. A test that touches shrink-now and at
            // once calls show_and_focus needs the reply to show the small size, and the check at
            // the top of the loop may have come before the file.
            take_orders();
            answer(json::parse(text));
        }
    }
}

// The initialiser runs before main, so in the child the browser loop takes over and never returns,
// and no tests start there. In the normal run it is just false.
[[maybe_unused]] const bool fake_browser = [] {
    if (std::getenv("QALO_TEST_FAKE_BROWSER") != nullptr) run_fake_browser();
    return false;
}();

bool eventually(const std::function<bool()>& condition) { return testing::eventually(condition, 30s); }

// An empty value never matches, so waiting on this also waits for the bounds to become known.
bool same(const std::optional<WindowBounds>& a, const WindowBounds& b) {
    return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
}

// The environment is set before open because the launched child inherits it. The saved size of 800
// by 500 is below the minimum, so the window is expected at 1024 by 640 in the same position.
// Reports of closing are collected under a mutex, so they may arrive on another thread.
class PlatformBrowserWindow : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("QALO_BROWSER", current_executable_path());
        env.set("QALO_TEST_FAKE_BROWSER", "1");
        options.url = "http://127.0.0.1:4321/launch/abc";
        options.bounds = WindowBounds{30, 40, 800, 500};
        window->on_closed = [this](std::optional<WindowBounds> bounds) {
            std::lock_guard lock(mutex);
            closed.push_back(bounds);
        };
    }
    std::string log() const { return read_file(profile / "log"); }
    // Reads the log afresh on each call. A needle may be just the start of a command, so a bare
    // method name counts every use of it, whatever the parameters.
    std::size_t count(const std::string& needle) const {
        const std::string text = log();
        std::size_t n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }
    std::size_t closed_count() {
        std::lock_guard lock(mutex);
        return closed.size();
    }
    void open_and_wait_for_the_page() {
        window->open(options);
        ASSERT_TRUE(eventually([&] { return same(window->bounds(), expected_bounds); }));
    }
    // The stream closes at once, so the file exists before the next command is sent.
    void touch(const std::string& name) const { std::ofstream(profile / name) << ""; }

    testing::TempDir dir;
    testing::EnvGuard env;
    const fs::path profile = dir / "webview";
    BrowserWindowOptions options;
    const WindowBounds expected_bounds{30, 40, 1024, 640};  // the saved size raised to the minimum
    std::unique_ptr<BrowserWindow> window = make_chromium_window(profile.string(), "--lang=de  --disable-gpu");
    std::mutex mutex;
    std::vector<std::optional<WindowBounds>> closed;
};

TEST_F(PlatformBrowserWindow, DrivesTheWindowAndReportsTheUserClosingIt) {
    window->open(options);
    window->show_and_focus();  // before the page is known: done once it is
    EXPECT_TRUE(window->is_open());
    ASSERT_TRUE(eventually([&] { return count("Target.activateTarget {\"targetId\":\"PAGE\"}") == 1; })) << log();
    ASSERT_TRUE(eventually([&] { return same(window->bounds(), expected_bounds); }));
    std::vector<std::string> argv = {current_executable_path()};
    // The expected list is built from the same options, profile and extra flags as the window's,
    // and from whether the tests run as root. The program path comes first, as in any argv.
    for (std::string& arg : chromium_arguments(options, profile.string(), "--lang=de  --disable-gpu", ::geteuid() == 0))
        argv.push_back(std::move(arg));
    EXPECT_EQ(json::parse(read_file(profile / "argv")), json(argv));

    // Clearing twice attaches once: the session is kept and used again, while both clearing
    // commands go out each time. The origin is the page's address without its path. No waiting is
    // needed, as the call returns after the replies.
    window->clear_browsing_data();
    window->clear_browsing_data();
    EXPECT_EQ(count("Target.attachToTarget {\"flatten\":true,\"targetId\":\"PAGE\"}"), 1u) << log();
    EXPECT_EQ(count("Storage.clearDataForOrigin {\"origin\":\"http://127.0.0.1:4321\",\"storageTypes\":"
                    "\"local_storage,indexeddb,cache_storage,service_workers,websql,file_systems,shader_cache\"} "
                    "SESSION"),
              2u)
        << log();
    EXPECT_EQ(count("Network.clearBrowserCache {} SESSION"), 2u);

    touch("close-now");
    // The browser is gone by now, so the reported bounds must be those the driver already knew.
    // The later close must not add a second report.
    ASSERT_TRUE(eventually([&] { return closed_count() > 0; }));
    EXPECT_FALSE(window->is_open());
    window->close();
    // Held to the end of the test, so closed_count, which takes the same mutex, must not be called
    // below.
    std::lock_guard lock(mutex);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(same(closed[0], expected_bounds));
}

TEST_F(PlatformBrowserWindow, CloseEndsTheBrowserWithoutReporting) {
    open_and_wait_for_the_page();
    const pid_t pid = std::stoi(read_file(profile / "pid"));
    window->close();
    EXPECT_FALSE(window->is_open());
    EXPECT_EQ(count("Browser.close"), 1u);
    // Signal 0 sends nothing and just asks whether the process exists. An ended child that had not
    // been waited for would still be found, so -1 shows it was reaped before close returned.
    EXPECT_EQ(::kill(pid, 0), -1) << "the browser is ended and reaped";
    EXPECT_EQ(closed_count(), 0u);
    EXPECT_THROW(window->clear_browsing_data(), std::runtime_error);
}

TEST_F(PlatformBrowserWindow, ShowAndFocusRestoresTheWindow) {
    // The first text puts back position and size, the second just the window state, which is sent
    // as a command of its own.
    const std::string restore = "Browser.setWindowBounds {\"bounds\":{\"height\":640,\"left\":30,\"top\":40,\"width\":1024},\"windowId\":7}";
    const std::string unminimise = "Browser.setWindowBounds {\"bounds\":{\"windowState\":\"normal\"},\"windowId\":7}";
    open_and_wait_for_the_page();
    window->show_and_focus();
    EXPECT_EQ(count("Browser.setWindowBounds"), 0u) << "a normal window of fair size is left alone";
    EXPECT_EQ(count("Target.activateTarget {\"targetId\":\"PAGE\"}"), 1u);

    touch("shrink-now");  // the user made it smaller than the minimum
    // The size is now 500 by 300, so the window gets its earlier place back at 1024 by 640.
    window->show_and_focus();
    EXPECT_EQ(count(restore), 1u) << log();

    touch("minimize-now");
    // Leaving the minimised state takes both commands, so the restore count goes from 1 to 2 even
    // though the size was already right.
    window->show_and_focus();
    EXPECT_EQ(count(unminimise), 1u) << log();
    EXPECT_EQ(count(restore), 2u) << log();
    EXPECT_EQ(count("Target.activateTarget"), 3u);
    EXPECT_TRUE(same(window->bounds(), expected_bounds));
}

// A navigate before open is dropped and not kept for later, unlike an early show_and_focus: the
// final count of one proves it. The call doesn't wait for the page, so the test polls the log.
TEST_F(PlatformBrowserWindow, NavigatesThePageInItsSession) {
    const std::string url = "http://127.0.0.1:4321/launch?nonce=fresh";
    window->navigate(url);  // no window yet: nothing to load it in
    open_and_wait_for_the_page();
    window->navigate(url);
    ASSERT_TRUE(eventually([&] { return count("Page.navigate {\"url\":\"" + url + "\"} SESSION") == 1; })) << log();
    window->clear_browsing_data();
    EXPECT_EQ(count("Target.attachToTarget"), 1u) << "one session serves both";
    EXPECT_EQ(count("Page.navigate"), 1u);
}

// The message of a protocol error becomes the exception's text unchanged.
TEST_F(PlatformBrowserWindow, ProtocolErrorsReachTheCaller) {
    env.set("QALO_TEST_FAKE_STORAGE_ERROR", "Storage is busy");
    open_and_wait_for_the_page();
    try {
        window->clear_browsing_data();
        FAIL() << "expected the error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Storage is busy");
    }
}

// A path set in QALO_BROWSER that doesn't exist makes open fail, even on a machine that has a
// browser installed, and the window stays closed.
TEST_F(PlatformBrowserWindow, MissingBrowserIsReported) {
    env.set("QALO_BROWSER", (dir / "no-such-browser").string());
    try {
        window->open(options);
        FAIL() << "expected the open to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "找不到可用的浏览器（chromium），请安装 chromium 或设置 QALO_BROWSER");
    }
    EXPECT_FALSE(window->is_open());
}

// The real browser in app mode; only where there is a display to show it on.
TEST(PlatformBrowserWindowChromium, OpensAndClosesAnAppWindow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    if (!find_browser_executable("", std::getenv("PATH") ? std::getenv("PATH") : "")) GTEST_SKIP() << "no chromium";
    testing::TempDir dir;
    testing::EnvGuard env;
    // With the override unset, open has to find the browser itself, as the check above did.
    env.set("QALO_BROWSER", std::nullopt);
    auto window = make_chromium_window((dir / "webview").string(), "--disable-gpu");
    bool reported = false;
    window->on_closed = [&](std::optional<WindowBounds>) { reported = true; };
    BrowserWindowOptions options;
    options.url = "data:text/html,<title>qalo</title>";
    // This size is above the minimum, so the bounds should come back exactly as given.
    options.bounds = WindowBounds{50, 60, 1100, 700};
    window->open(options);
    EXPECT_TRUE(eventually([&] { return same(window->bounds(), WindowBounds{50, 60, 1100, 700}); }));
    window->show_and_focus();
    window->close();
    EXPECT_FALSE(window->is_open());
    // Closing from the program's side is not reported, with the real browser as with the fake one.
    EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace qalo
