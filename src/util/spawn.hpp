#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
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

// A regular file this process may execute.
bool is_executable_file(const std::string& path);
// The first executable `name` in the folders of `path_env` (a PATH value), in order.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_env);

// Starts a program with an argument vector (never a shell), a clean signal mask and
// default handlers: our quit signals are blocked for the thread that waits on them,
// and a child must not inherit that. Returns 0 or the errno of the failed start.
int spawn_clean(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& options,
                pid_t& pid);

}  // namespace qalo
