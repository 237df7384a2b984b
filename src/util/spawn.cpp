/*
 * Looks up executables and starts child processes through posix_spawn. A start turns the options
 * into three things: file actions for the child's descriptors, attributes for its signals and
 * session, and the argument and environment arrays. It does not wait for the child, so a caller
 * that gets 0 has a pid to reap.
 */
#include "util/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace qalo {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Empty entries are skipped, not taken as the current folder: "/a::/b" tries only /a and /b.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_env) {
    while (true) {
        const auto colon = path_env.find(':');
        const std::string_view dir = path_env.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/" + std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_env.remove_prefix(colon + 1);
    }
}

int spawn_clean(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& options,
                pid_t& pid) {
    std::vector<char*> args;
    // The pointers borrow from `argv`, which must stay unchanged until the spawn call returns.
    for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The child performs the actions in the order added, so a later dup2 onto descriptor 0, 1 or 2
    // replaces the /dev/null opened here.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    for (const auto& [from, to] : options.dup2) posix_spawn_file_actions_adddup2(&actions, from, to);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal would stay ignored across exec, so these are reset explicitly.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> env;
    if (options.environment) {
        for (const std::string& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
    }
    char** const envp = options.environment ? env.data() : environ;
    // Both calls return the error number itself instead of setting errno; `pid` is meaningful only
    // when that is 0.
    const int rc = options.search_path
                       ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), envp)
                       : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

}  // namespace qalo
