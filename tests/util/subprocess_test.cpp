/*
 * Runs small system programs through run_captured and checks what comes back: how the child ended,
 * its exit code and its captured output. Limits on time and output are passed in with each call,
 * and a program that cannot be started is reported by an exception, not by a result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace qalo {
namespace {

using namespace std::chrono_literals;
using End = RunResult::End;

TEST(RunCaptured, ArgumentsReachTheProgramUninterpreted) {
    // printf repeats its format for each argument. A shell would have expanded $HOME and split at
    // the semicolon; here both arrive as written.
    const RunResult run = run_captured("/usr/bin/printf", {"printf", "%s|", "$HOME;", "a b"}, RunLimits{});
    EXPECT_EQ(run.end, End::exited);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "$HOME;|a b|");
}

TEST(RunCaptured, StatusAndStderrOfAFailure) {
    const RunResult run = run_captured("/bin/ls", {"ls", "/no/such/path/qalo"}, RunLimits{});
    EXPECT_EQ(run.end, End::exited);
    EXPECT_NE(run.code, 0);
    // Just the path is looked for, as the wording around it differs between systems and languages.
    EXPECT_NE(run.err.find("/no/such/path/qalo"), std::string::npos);
}

TEST(RunCaptured, StdinIsTheGivenFile) {
    testing::TempDir dir;
    std::ofstream(dir / "in.txt") << "from the file";
    const int fd = ::open((dir / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const RunResult run = run_captured("/bin/cat", {"cat"}, RunLimits{}, fd);
    ::close(fd);
    EXPECT_EQ(run.out, "from the file");
    // Without a descriptor the child finds its input already at the end, so cat returns at once
    // and does not wait for the test's own stdin.
    EXPECT_EQ(run_captured("/bin/cat", {"cat"}, RunLimits{}).out, "");
}

TEST(RunCaptured, LimitsEndTheChild) {
    RunLimits quick;
    quick.deadline = 200ms;
    EXPECT_EQ(run_captured("/bin/sleep", {"sleep", "30"}, quick).end, End::timed_out);

    RunLimits small;
    // 1048576 bytes allowed against 50000000 produced: the child is stopped and the part kept
    // stays within the limit.
    small.max_stdout = 1 << 20;
    const RunResult flood = run_captured("/usr/bin/head", {"head", "-c", "50000000", "/dev/zero"}, small);
    EXPECT_EQ(flood.end, End::output_exceeded);
    EXPECT_LE(flood.out.size(), small.max_stdout);

    small.max_stdout = 50000000;
    // Too much stderr is no reason to end the child: the text is cut to 10 bytes and the run still
    // counts as exited.
    small.max_stderr = 10;
    const RunResult noisy = run_captured("/bin/ls", {"ls", "/no/such/path/qalo"}, small);
    EXPECT_EQ(noisy.end, End::exited);
    EXPECT_EQ(noisy.err.size(), 10u);
}

TEST(RunCaptured, MissingProgramThrows) {
    try {
        run_captured("/no/such/program", {"program"}, RunLimits{});
        FAIL() << "started a missing program";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

}  // namespace
}  // namespace qalo
