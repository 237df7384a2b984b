/*
 * Waits for another process to end, finds the path of the running program and starts a fresh copy
 * of it. The wait uses a pidfd, which poll can block on, and where the system has no such call it
 * checks the pid at short intervals instead. Both ways share one deadline, fixed at the start.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "util/deadline.hpp"
#include "util/spawn.hpp"

extern char** environ;

namespace qalo {
namespace {

using Clock = std::chrono::steady_clock;

// Larger than any pid the kernel hands out (pid_max is at most 2^22); such a
// number cannot name a live process, and must never reach kill() as a negative
// process-group id.
constexpr std::uint32_t kPidLimit = 1u << 22;

// Returns -1 with errno set on failure. A build without the call number reports ENOSYS, just as a
// kernel without the call does, so the caller has one case to handle.
int pidfd_open(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

ProcessWait wait_on_pidfd(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // A pidfd becomes readable when its process ends. The remaining time is worked out anew
        // each round, so interrupting signals do not lengthen the wait.
        const int rc = ::poll(&entry, 1, remaining_ms(deadline));
        if (rc > 0) return ProcessWait::Ended;
        if (rc == 0) return ProcessWait::StillRunning;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll pidfd");
    }
}

// A zombie still answers kill(pid, 0), but it has ended all the same.
bool is_zombie(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in parentheses may itself hold spaces and ')', so the last one counts: in "42 (a)
    // b) Z 1" the state is two characters after it.
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool process_exists(std::uint32_t pid) {
    // Signal 0 sends nothing and just checks the pid. EPERM below still proves that the process
    // exists, under another user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return !is_zombie(pid);
    if (errno == ESRCH) return false;
    if (errno == EPERM) return true;
    throw std::system_error(errno, std::generic_category(), "kill");
}

ProcessWait wait_by_polling(std::uint32_t pid, Clock::time_point deadline) {
    for (;;) {
        if (!process_exists(pid)) return ProcessWait::Ended;
        const auto now = Clock::now();
        if (now >= deadline) return ProcessWait::StillRunning;
        // Sleeps no longer than the time left: with 20 ms to go it sleeps 20, not 50, then checks
        // once more before giving up.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - now));
    }
}

}  // namespace

ProcessWait wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
    // Zero is refused as well, because kill() takes it as the caller's own process group.
    if (pid == 0 || pid >= kPidLimit) return ProcessWait::Ended;
    // A negative timeout becomes zero, which means a single check without waiting.
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));

    const int fd = pidfd_open(pid);
    if (fd >= 0) {
        try {
            const ProcessWait result = wait_on_pidfd(fd, deadline);
            ::close(fd);
            return result;
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    if (errno == ESRCH) return ProcessWait::Ended;
    // Other failures, such as running out of descriptors, are thrown; polling is meant for a
    // missing call alone.
    if (errno != ENOSYS) throw std::system_error(errno, std::generic_category(), "pidfd_open");
    return wait_by_polling(pid, deadline);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string current_executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
        // readlink cuts a long path silently, so a full buffer may be incomplete. A path of 300
        // bytes fills the first 256, then fits in 512 and is trimmed to 300.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void relaunch_self_detached(const std::vector<std::string>& arguments) {
    // argv[0] carries the resolved path, although the program is started through /proc/self/exe.
    std::vector<std::string> argv{current_executable_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnOptions options;
    options.new_session = true;
    options.quiet = false;
    // /proc/self/exe still runs this program if its file was replaced meanwhile.
    pid_t pid = 0;
    const int rc = spawn_clean("/proc/self/exe", argv, options, pid);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
}

}  // namespace qalo
