#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qalo {

struct RunLimits {
    std::chrono::milliseconds deadline{60'000};  // wall clock; the child is killed when it passes
    std::size_t max_stdout = 64u << 20;          // more is refused and the child killed
    std::size_t max_stderr = 64u << 10;          // more is dropped
    bool search_path = false;                    // look the program up on PATH
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; ours when none
};

struct RunResult {
    enum class End { exited, signaled, timed_out, output_exceeded };
    End end = End::exited;
    int code = 0;  // exit status, or the signal that ended the child
    std::string out;
    std::string err;
};

// Runs a program with an argument vector (never a shell) to its end, collecting its
// stdout and stderr under the limits. stdin is `stdin_fd` when given, else /dev/null.
// Throws std::system_error when the program cannot be started.
RunResult run_captured(const std::string& program, const std::vector<std::string>& argv, const RunLimits& limits,
                       int stdin_fd = -1);

}  // namespace qalo
