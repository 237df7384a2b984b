#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qalo {

struct SpawnOptions {
    bool search_path = false;   // look the program up on PATH
    bool new_session = false;   // detach from our session and terminal
    bool quiet = true;          // stdout and stderr to /dev/null (stdin always is)
    std::vector<std::pair<int, int>> dup2;  // (our fd, the child's fd)
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; ours when none
};

// Starts a program with an argument vector (never a shell), a clean signal mask and
// default handlers: our quit signals are blocked for the thread that waits on them,
// and a child must not inherit that. Returns 0 or the errno of the failed start.
int spawn_clean(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& options,
                pid_t& pid);

}  // namespace qalo
