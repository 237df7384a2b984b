/*
 * Runs a child to its end while collecting its output through two pipes. One poll loop drains
 * stdout and stderr together, so a child that fills one pipe while the other is being read cannot
 * block for good. Once both pipes have ended, the child is polled for its exit status. A single
 * deadline covers both phases, and leaving early kills and reaps the child first, so no zombie
 * remains.
 */
#include "util/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "util/deadline.hpp"
#include "util/spawn.hpp"

namespace qalo {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, which closes it on every way out, exceptions included; -1 means
// none.
class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec, so that children started by other threads meanwhile do not hold our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// The child's wait status once it has ended, or -1 while it runs (only with WNOHANG).
// A child that cannot be waited for counts as having failed with status 255.
int reap(pid_t pid, int options) {
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    // waitpid gives 0 when WNOHANG finds the child still running. An exit status sits in the
    // second byte, so 255 << 8 reads back through WEXITSTATUS as 255.
    return rc == pid ? status : rc == 0 ? -1 : 255 << 8;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    // Waiting without WNOHANG is short here, since SIGKILL cannot be caught or ignored.
    reap(pid, 0);
}

}  // namespace

RunResult run_captured(const std::string& program, const std::vector<std::string>& argv, const RunLimits& limits,
                       int stdin_fd) {
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);

    SpawnOptions options;
    options.quiet = false;
    options.search_path = limits.search_path;
    options.environment = limits.environment;
    if (stdin_fd >= 0) options.dup2.emplace_back(stdin_fd, STDIN_FILENO);
    options.dup2.emplace_back(out_write.get(), STDOUT_FILENO);
    options.dup2.emplace_back(err_write.get(), STDERR_FILENO);
    pid_t pid = 0;
    if (const int rc = spawn_clean(program, argv, options, pid); rc != 0) {
        throw std::system_error(rc, std::generic_category(), program);
    }
    // Our copies of the write ends must go, or the reads below would never see end of file.
    out_write.reset();
    err_write.reset();

    const Clock::time_point deadline = Clock::now() + limits.deadline;
    RunResult result;
    const auto stop = [&](RunResult::End end) {
        kill_and_reap(pid);
        result.end = end;
        return result;
    };
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* const sinks[2] = {&result.out, &result.err};
    char buffer[64 * 1024];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int ready = ::poll(fds, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return stop(RunResult::End::timed_out);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips negative descriptors, and the loop ends when both are -1; the Fd
                // objects still close the pipes.
                fds[i].fd = -1;
                continue;
            }
            std::string& sink = *sinks[i];
            const std::size_t count = static_cast<std::size_t>(n);
            // The chunk that would pass the limit is not appended, so `out` keeps only what came
            // before it.
            if (i == 0 && sink.size() + count > limits.max_stdout) return stop(RunResult::End::output_exceeded);
            // With a limit of 65536 and 65000 bytes held, a chunk of 4096 adds 536. Reading goes
            // on at the limit so that the child does not block on a full stderr.
            const std::size_t room = i == 0 ? count : limits.max_stderr - std::min(limits.max_stderr, sink.size());
            sink.append(buffer, std::min(room, count));
        }
    }

    // Both pipes are closed: the child is ending, or lingers silently until the deadline.
    int status;
    while ((status = reap(pid, WNOHANG)) < 0) {
        if (remaining_ms(deadline) == 0) return stop(RunResult::End::timed_out);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFSIGNALED(status)) {
        result.end = RunResult::End::signaled;
        result.code = WTERMSIG(status);
    } else {
        result.end = RunResult::End::exited;
        result.code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace qalo
