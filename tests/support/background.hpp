#pragma once
// A helper process of the test's own (an X server, a window manager, a bus), ended
// with it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/running_program.hpp"
#include "util/spawn.hpp"

extern char** environ;

namespace qalo::testing {

struct Background {
    pid_t pid = -1;
    Background() = default;
    // `env` comes before ours, so that its entries win. `fds`: (our fd, the process's fd).
    Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::vector<std::pair<int, int>> fds = {}) {
        SpawnOptions options;
        options.search_path = true;
        options.environment = env;
        for (char** e = environ; *e != nullptr; ++e) options.environment->emplace_back(*e);
        options.dup2 = std::move(fds);
        if (spawn_clean(argv[0], argv, options, pid) != 0) pid = -1;
    }
    Background(Background&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
    Background& operator=(Background&& other) noexcept {
        std::swap(pid, other.pid);
        return *this;
    }
    ~Background() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (RunningProgram::wait_exit(pid, std::chrono::seconds(5)) == -1) {
            ::kill(pid, SIGKILL);
            RunningProgram::wait_exit(pid, std::chrono::seconds(5));
        }
        pid = -1;
    }
};

}  // namespace qalo::testing
