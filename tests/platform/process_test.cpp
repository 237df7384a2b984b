/*
 * Checks waiting on a pid, naming the running program and relaunching it detached, all against
 * real processes. For the relaunch, this binary starts a copy of itself with an environment
 * variable naming a report file. A static initializer in the copy finds the variable, writes down
 * its session, stdin, signal mask and command line, and exits before main. The parent polls for
 * that file and checks its lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When started by relaunch_self_detached from the test below, this binary only
// reports how it was started and leaves before any test runs.
const char* const kReportVariable = "QALO_TEST_RELAUNCH_REPORT";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Finds a "name:" line and returns its value, or an empty string if there is none. For "SigBlk:"
// followed by a tab, the search starts at index 7, just past the colon, and skips the tab.
std::string status_field(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return {};
}

// Because this runs during static initialization, the copy cannot reach the relaunch test and
// start further copies. With the variable unset it yields false and the tests run as usual.
[[maybe_unused]] const bool relaunched_child = [] {
    const char* report = std::getenv(kReportVariable);
    if (report == nullptr) return false;
    struct stat in {}, null {};
    // Compares device numbers, since a descriptor carries no path; the character-device check is
    // needed because st_rdev has meaning only for device files.
    const bool stdin_null = ::fstat(STDIN_FILENO, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                            in.st_rdev == null.st_rdev && S_ISCHR(in.st_mode);
    std::string cmdline = read_file("/proc/self/cmdline");
    // The kernel ends each argument with a NUL, so after the swap the last argument has a bar
    // behind it too.
    for (char& c : cmdline)
        if (c == '\0') c = '|';
    std::ofstream out(std::string(report) + ".partial");
    out << "session_leader=" << (::getsid(0) == ::getpid()) << "\n"
        << "stdin_null=" << stdin_null << "\n"
        << "blocked=" << status_field(read_file("/proc/self/status"), "SigBlk") << "\n"
        << "cmdline=" << cmdline << "\n";
    out.close();
    // A rename within one folder is atomic, so the polling parent cannot find a half-written
    // report.
    fs::rename(std::string(report) + ".partial", report);
    // No destructors run on this exit, which is why the stream is closed explicitly above;
    // otherwise buffered text could be lost.
    std::_Exit(0);
}();

// Takes the strings by value so that argv can point into writable storage that lives until the
// spawn returns. The caller must reap the child.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST(PlatformProcessWait, EndedChildIsSeenEvenBeforeItIsReaped) {
    const pid_t child = spawn({"sleep", "0.2"});
    // Once sleep ends, the child stays a zombie until waitpid, so its pid still exists and the
    // wait must not take that for running.
    EXPECT_EQ(wait_for_process_exit(static_cast<std::uint32_t>(child), 30s), ProcessWait::Ended);
    ::waitpid(child, nullptr, 0);
}

TEST(PlatformProcessWait, RunningChildOutlivesTheTimeout) {
    const pid_t child = spawn({"sleep", "30"});
    EXPECT_EQ(wait_for_process_exit(static_cast<std::uint32_t>(child), 100ms), ProcessWait::StillRunning);
    // Zero means look once, not wait without limit; an unlimited wait would return Ended after 30
    // seconds.
    EXPECT_EQ(wait_for_process_exit(static_cast<std::uint32_t>(child), 0ms), ProcessWait::StillRunning);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(PlatformProcessWait, ProcessesThatDoNotExistHaveEnded) {
    const pid_t gone = spawn({"true"});
    ::waitpid(gone, nullptr, 0);
    // 0 and numbers past pid_max would address process groups in kill(); they name no process.
    for (const std::uint32_t pid : {static_cast<std::uint32_t>(gone), 0u, 1u << 22, 0xffffffffu}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(wait_for_process_exit(pid, 1s), ProcessWait::Ended);
    }
}

TEST(PlatformProcess, IdentifiesThisProcess) {
    EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
    const std::string path = current_executable_path();
    EXPECT_EQ(path, fs::canonical("/proc/self/exe").string());
    // Ties the test to the name of the test binary, so renaming that target means changing this
    // too.
    EXPECT_EQ(fs::path(path).filename(), "qalo_tests");
}

TEST(PlatformProcess, RelaunchStartsADetachedCopyWithTheArguments) {
    testing::TempDir dir;
    testing::EnvGuard env;
    const std::string report = (dir.path() / "report").string();
    env.set(kReportVariable, report);

    // The program blocks its quit signals; the copy must not start with them blocked.
    sigset_t quit, previous;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    // A signal mask is inherited through fork and exec, so without a reset in the relaunch the
    // copy would begin with SIGTERM blocked.
    pthread_sigmask(SIG_BLOCK, &quit, &previous);
    relaunch_self_detached({"--background", "two words"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // 600 rounds of 50 ms give the copy up to 30 seconds.
    for (int i = 0; i < 600 && !fs::exists(report); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(report)) << "the relaunched copy did not report";
    const std::string text = read_file(report);
    EXPECT_NE(text.find("session_leader=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stdin_null=1\n"), std::string::npos) << text;
    // The mask is printed in hexadecimal; SIGTERM, number 15, left blocked would show as
    // 0000000000004000.
    EXPECT_NE(text.find("blocked=0000000000000000\n"), std::string::npos) << text;
    // "two words" between one pair of bars shows that it arrived as a single argument, not split
    // at the space.
    EXPECT_NE(text.find("cmdline=" + current_executable_path() + "|--background|two words|\n"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace qalo
