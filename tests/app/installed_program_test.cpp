// The program as `cmake --install` lays it out in a prefix of its own: headless it
// answers, its launcher validates, and on an X server its window groups with the
// launcher, comes to the front with the focus in its capture box and for a second
// start, and works with the login keyring locked or a browser slow to start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "support/background.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"
#include "support/locked_keyring.hpp"
#include "support/running_program.hpp"
#include "support/temp_dir.hpp"
#include "util/spawn.hpp"
#include "util/subprocess.hpp"

extern char** environ;

namespace qalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Background;
using testing::eventually;
using testing::RunningProgram;

const std::string app_id = "com.vendro.QaloDesktop";

RunResult run(const std::vector<std::string>& argv, std::vector<std::string> environment = {}) {
    RunLimits limits;
    limits.search_path = true;
    if (!environment.empty()) {
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        limits.environment = std::move(environment);
    }
    return run_captured(argv[0], argv, limits);
}

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    return find_on_path(name, path != nullptr ? path : "").has_value();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The main group of a desktop entry, key by key.
std::map<std::string, std::string> desktop_entry(const fs::path& path) {
    std::map<std::string, std::string> keys;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line) && line != "[Desktop Entry]") {
    }
    while (std::getline(in, line) && !line.starts_with("[")) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && !line.starts_with("#")) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Width and height from a PNG's header; none for anything else.
std::optional<std::pair<unsigned, unsigned>> png_size(const fs::path& path) {
    const std::string bytes = read_text(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    const auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return std::pair{be32(16), be32(20)};
}

class InstalledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const RunResult installed =
            run({QALO_CMAKE_COMMAND, "--install", QALO_BUILD_DIR, "--prefix", prefix.string()});
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    }

    testing::TempDir dir;
    const fs::path prefix = dir / "prefix";
    const fs::path program = prefix / "bin" / "qalo-desktop";
    const fs::path launcher = prefix / "share" / "applications" / (app_id + ".desktop");
};

TEST_F(InstalledProgram, FindsItsPartsBesideItselfAndAnswers) {
    const fs::path own = prefix / "lib" / "qalo-desktop";
    EXPECT_EQ(fs::canonical(program), own / "qalo-desktop");
    EXPECT_TRUE(fs::exists(own / "libqalo-desktop-gtk.so"));
    EXPECT_TRUE(fs::exists(own / "qalo-pdf-text"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "doc" / "qalo-desktop" / "copyright"));

    const RunResult version = run({program.string(), "--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "qalo-desktop 0.3.24\n");
    const RunResult help = run({program.string(), "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--headless"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--background"), std::string::npos) << help.out;

    RunningProgram served(dir / ".test-runtime" / "run-1");
    served.program_path = program;
    served.start();
    const std::string url = served.launch_url();
    ASSERT_FALSE(url.empty()) << read_text(served.stderr_path_);
    auto client = testing::IpcClient::connected(url);
    EXPECT_EQ(client->call("set_autostart", {{"enabled", true}})["ok"], true);
    // The log-in entry starts the installed program, wherever the build tree is.
    const auto entry = desktop_entry(served.run_dir_ / "appdata" / "autostart" / "QaloDesktop.desktop");
    EXPECT_EQ(entry.at("Exec"), "\"" + (own / "qalo-desktop").string() + "\" --background");
    ASSERT_EQ(::kill(served.pid_, SIGTERM), 0);
    EXPECT_EQ(RunningProgram::wait_exit(served.pid_, 15s), 0);
}

TEST_F(InstalledProgram, LauncherValidatesAndNamesItsIcons) {
    const auto keys = desktop_entry(launcher);
    EXPECT_EQ(keys.at("Exec"), program.string());
    EXPECT_EQ(keys.at("Categories"), "Office;");
    EXPECT_EQ(keys.at("StartupWMClass"), "QaloDesktop");
    EXPECT_EQ(keys.at("Name"), "Qalo Desktop");
    EXPECT_EQ(keys.at("Name[zh_CN]"), "Qalo 工作台");

    const fs::path icons = prefix / "share" / "icons" / "hicolor";
    const std::string icon = keys.at("Icon");
    EXPECT_TRUE(fs::exists(icons / "scalable" / "apps" / (icon + ".svg")));
    for (const unsigned size : {48u, 128u, 256u}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(png_size(icons / folder / "apps" / (icon + ".png")), (std::pair{size, size})) << folder;
    }

    if (!on_path("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate missing (desktop-file-utils)";
    const RunResult validated = run({"desktop-file-validate", launcher.string()});
    EXPECT_EQ(validated.code, 0);
    EXPECT_EQ(validated.out + validated.err, "");
}

// An X server of the test's own with a window manager, and xdotool to act as the user.
class OnXServer : public InstalledProgram {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xmessage", "chromium"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " missing: install xvfb, openbox, xdotool, x11-utils, chromium";
        // The server picks a free display itself: tests running side by side never share one.
        int number[2];
        ASSERT_EQ(::pipe2(number, O_CLOEXEC), 0);
        // Its own words go to a file of the test's, for a failure to show.
        xvfb_log = dir / ("xvfb-" + std::to_string(::getpid()) + ".log");
        const int log = ::open(xvfb_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(log, 0);
        Background server({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                          {{number[1], 3}, {log, 2}});
        ::close(number[1]);
        ::close(log);
        // The number and its newline come in two writes, and a write into a closed pipe
        // ends the server: read up to the newline before closing.
        std::string digits;
        pollfd ready{number[0], POLLIN, 0};
        char byte = 0;
        while (!digits.ends_with('\n') && ::poll(&ready, 1, 10'000) == 1 && ::read(number[0], &byte, 1) == 1)
            digits += byte;
        if (digits.ends_with('\n')) {
            xvfb = std::move(server);
            display = ":" + std::to_string(std::atoi(digits.c_str()));
        }
        ::close(number[0]);
        if (display.empty()) GTEST_SKIP() << "no X server could start (Xvfb)";
        wm = Background({"openbox"}, {"DISPLAY=" + display});
        const auto wm_running = [&] {
            const RunResult root = x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            return root.code == 0 && !root.out.ends_with("found.\n");
        };
        ASSERT_TRUE(eventually(wm_running, 10s)) << "openbox did not start on " << display << "\n" << x_server_state();
        InstalledProgram::SetUp();
    }

    RunResult x(const std::vector<std::string>& argv) { return run(argv, {"DISPLAY=" + display}); }

    // Whether the test's X server still runs and answers, and what it said.
    std::string x_server_state() {
        const bool running = xvfb.pid > 0 && ::waitpid(xvfb.pid, nullptr, WNOHANG) == 0;
        const RunResult root = x({"xprop", "-root", "-len", "1", "_NET_SUPPORTING_WM_CHECK"});
        return "X server " + display + (running ? " runs" : " has ended") + "; xprop -root: " +
               std::to_string(root.code) + " " + root.err + "\nXvfb said:\n" + read_text(xvfb_log);
    }

    std::string first_word(const std::vector<std::string>& argv) {
        const std::string out = x(argv).out;
        return out.substr(0, out.find_first_of(" \n"));
    }
    std::string active_window() { return first_word({"xdotool", "getactivewindow"}); }
    // The program's visible window, empty while there is none.
    std::string program_window() {
        return first_word({"xdotool", "search", "--onlyvisible", "--class", "QaloDesktop"});
    }

    // What a window is, for a failure to name it.
    std::string describe(const std::string& window) {
        if (window.empty()) return "(none)";
        const RunResult props = x({"xprop", "-id", window, "WM_CLASS", "WM_NAME", "_NET_WM_PID"});
        return window + " [" + props.out + "]";
    }
    std::string windows_in_view() {
        const std::string listed = x({"xdotool", "search", "--onlyvisible", "--class", "QaloDesktop"}).out;
        std::string out = "active " + describe(active_window()) + "\nthe program's:";
        std::istringstream ids(listed);
        for (std::string id; ids >> id;) out += "\n  " + describe(id);
        return out;
    }

    void activate(const std::string& window) {
        x({"xdotool", "windowactivate", "--sync", window});
        ASSERT_TRUE(eventually([&] { return active_window() == window; }, 15s));
    }

    std::vector<std::string> inbox(const fs::path& database) {
        Connection db = open_database(database);
        return db.query_rows([](Statement& s) { return s.get_text(0); },
                             "SELECT content FROM inbox_items ORDER BY id");
    }

    // From another window: the shortcut brings the program's window up, and what is typed
    // next lands in its capture box, in place of whatever the box held.
    void capture_from(const std::string& other, const std::string& text, const fs::path& database) {
        bool saved = false;
        for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
            activate(other);
            x({"xdotool", "key", "--clearmodifiers", "ctrl+shift+space"});
            std::string window;
            const auto program_active = [&] {
                return !(window = program_window()).empty() && active_window() == window;
            };
            ASSERT_TRUE(eventually(program_active, 30s))
                << windows_in_view() << "\n" << (last_started ? read_text(last_started->stderr_path_) : "");
            std::this_thread::sleep_for(300ms);  // the page takes the focus event after the window is up
            x({"xdotool", "type", "--delay", "15", text});
            x({"xdotool", "key", "Return"});
            saved = eventually([&] {
                const auto items = inbox(database);
                return std::find(items.begin(), items.end(), text) != items.end();
            }, 3s);
        }
        EXPECT_TRUE(saved) << "inbox: " << nlohmann::json(inbox(database)).dump();
    }

    // The installed program on this display, once its window is up. No session bus
    // unless `environment` names one: nothing may start one for the test.
    std::unique_ptr<RunningProgram> start_on_display(const std::string& run, std::vector<std::string> environment = {},
                                                     std::chrono::seconds window_within = 30s) {
        auto running = std::make_unique<RunningProgram>(dir / ".test-runtime" / run);
        running->program_path = program;
        running->arguments = {};
        running->extra_environment = {"DISPLAY=" + display, "NO_AT_BRIDGE=1"};
        running->extra_environment.insert(running->extra_environment.end(), environment.begin(), environment.end());
        running->extra_environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
        running->start();
        last_started = running.get();
        EXPECT_TRUE(eventually([&] { return !program_window().empty(); }, window_within))
            << read_text(running->stderr_path_) << x_server_state();
        return running;
    }

    static fs::path database_of(const RunningProgram& running) {
        return running.run_dir_ / "appdata" / "QaloDesktop" / "qalo-desktop.db";
    }

    // Another program's window, to be in front of ours; kept in `other_window`.
    Background other_program() {
        Background other({"xmessage", "-name", "other", "another program"}, {"DISPLAY=" + display});
        const auto shown = [&] {
            other_window = first_word({"xdotool", "search", "--onlyvisible", "--classname", "other"});
            return !other_window.empty();
        };
        EXPECT_TRUE(eventually(shown, 10s));
        return other;
    }

    // A window just brought back from the task bar may take a moment before its keys reach
    // the page: the shortcut is given again while the window stays.
    void close_program_window() {
        bool closed = false;
        for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
            const std::string window = program_window();
            if (window.empty()) break;
            activate(window);
            x({"xdotool", "key", "--clearmodifiers", "ctrl+w"});
            closed = eventually([&] { return program_window().empty(); }, 8s);
        }
        ASSERT_TRUE(closed || program_window().empty());
    }

    static void quit(const RunningProgram& running) {
        ASSERT_EQ(::kill(running.pid_, SIGTERM), 0);
        EXPECT_EQ(RunningProgram::wait_exit(running.pid_, 20s), 0);
    }

    std::string display, other_window;
    fs::path xvfb_log;
    const RunningProgram* last_started = nullptr;  // for failures to show what it said
    Background xvfb, wm;
};

TEST_F(OnXServer, WindowGroupsWithItsLauncherAndComesUpForCapture) {
    const auto running = start_on_display("run-x");
    const fs::path database = database_of(*running);
    // The window found first may be gone by the time it is asked about: asked again.
    std::string wm_class;
    EXPECT_TRUE(eventually([&] { return !(wm_class = x({"xprop", "-id", program_window(), "WM_CLASS"}).out).empty(); }, 10s))
        << windows_in_view();
    EXPECT_TRUE(wm_class.ends_with(", \"" + desktop_entry(launcher).at("StartupWMClass") + "\"\n"))
        << wm_class << windows_in_view();

    Background other = other_program();
    capture_from(other_window, "first note", database);
    // Left in the box: the next shortcut selects it, so that typing replaces it.
    x({"xdotool", "type", "--delay", "15", "left over"});
    capture_from(other_window, "second note", database);

    // Closed, the window comes back for the shortcut, and its new page takes the focus.
    close_program_window();
    // Straight after the close, while the browser is still ending: a new one is started.
    capture_from(other_window, "third note", database);

    for (const std::string& item : inbox(database)) EXPECT_EQ(item.find("left over"), std::string::npos) << item;
    quit(*running);
}

// Started again from the launcher while it runs, the program shows the window it has:
// the later start asks the running one and ends, printing nothing.
TEST_F(OnXServer, SecondStartBringsTheRunningWindowUp) {
    const auto running = start_on_display("run-again");
    Background other = other_program();
    struct Case {
        const char* name;
        std::function<void()> hide;
    };
    const std::vector<Case> cases = {
        {"behind another window", [] {}},
        {"minimised", [&] { x({"xdotool", "windowminimize", "--sync", program_window()}); }},
        {"closed to the tray", [&] { close_program_window(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.hide();
        activate(other_window);
        const fs::path output = running->run_dir_ / "later-start.txt";
        const pid_t later = running->spawn(output);
        EXPECT_EQ(RunningProgram::wait_exit(later, 30s), 0);
        EXPECT_EQ(read_text(output), "");
        std::string window;
        EXPECT_TRUE(eventually([&] { return !(window = program_window()).empty() && active_window() == window; }, 30s))
            << windows_in_view() << "\n" << read_text(running->stderr_path_);
    }

    // The log-in entry's start while the program runs brings nothing up. The window put up
    // last may still take a late focus request of its own first: let it settle.
    std::this_thread::sleep_for(2s);
    activate(other_window);
    running->arguments = {"--background"};
    EXPECT_EQ(RunningProgram::wait_exit(running->spawn(running->run_dir_ / "log-in-start.txt"), 30s), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(active_window(), other_window);
    quit(*running);
}

// Auto-login desktops leave the login keyring locked. The window needs nothing from it,
// so no unlock prompt may stand in its way: the page connects and takes a note.
TEST_F(OnXServer, WindowWorksWithTheLoginKeyringLocked) {
    if (!testing::LockedKeyring::available()) GTEST_SKIP() << "needs dbus-daemon, dbus-send and gnome-keyring";
    testing::LockedKeyring keyring(dir / "keyring", {"DISPLAY=" + display});
    ASSERT_TRUE(keyring.ready());
    const auto running = start_on_display("run-locked", {keyring.bus_entry()});
    Background other = other_program();
    capture_from(other_window, "noted while locked", database_of(*running));
    EXPECT_EQ(first_word({"xdotool", "search", "--onlyvisible", "--classname", "gcr-prompter"}), "");
    quit(*running);
}

// A browser that comes up after its launch link has expired is handed a fresh one.
TEST_F(OnXServer, SlowBrowserIsGivenAFreshLaunchLink) {
    const fs::path slow = dir / "slow-browser";
    std::ofstream(slow) << "#!/bin/sh\nsleep 12\nexec chromium \"$@\"\n";
    fs::permissions(slow, fs::perms::owner_all);
    const auto running = start_on_display("run-slow", {"QALO_BROWSER=" + slow.string()}, 60s);
    Background other = other_program();
    capture_from(other_window, "noted after a slow start", database_of(*running));
    EXPECT_NE(read_text(running->stderr_path_).find("launch link had expired"), std::string::npos);
    quit(*running);
}

}  // namespace
}  // namespace qalo
