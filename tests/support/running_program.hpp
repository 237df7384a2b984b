#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qalo::testing {

namespace fs = std::filesystem;

// Starts `args` (a path first) with exactly `env`. Its standard error goes to `output`, or to the
// descriptor `stderr_fd` when one is given; its standard output is discarded unless `with_stdout`.
inline pid_t spawn_process(std::vector<std::string> args, std::vector<std::string> env, const fs::path& output,
                           int stderr_fd = -1, bool with_stdout = false) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (with_stdout) posix_spawn_file_actions_adddup2(&actions, 2, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed: " + args[0]);
    return pid;
}

// The real program, headless in isolated test mode, with directories of its own under
// `run_dir` (which must lie inside a ".test-runtime" folder).
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& run_dir) : run_dir_(run_dir) {
        for (const char* sub : {"appdata", "local", "tmp"}) fs::create_directories(run_dir / sub);
        stderr_path_ = run_dir / "stderr.txt";
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = {
            "QALO_ISOLATED_TEST=1",
            "APPDATA=" + (run_dir_ / "appdata").string(),
            "LOCALAPPDATA=" + (run_dir_ / "local").string(),
            "TEMP=" + (run_dir_ / "tmp").string(),
            "TMP=" + (run_dir_ / "tmp").string(),
            "HOME=" + run_dir_.string(),
            "XDG_CONFIG_HOME=" + (run_dir_ / "config").string(),
            "PATH=/usr/bin:/bin",
        };
        env.insert(env.end(), extra_environment.begin(), extra_environment.end());
        return env;
    }

    // The standard error goes to `output`, or to the descriptor `stderr_fd` when one is given.
    pid_t spawn(const fs::path& output, int stderr_fd = -1) const {
        std::vector<std::string> args = {program_path.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return spawn_process(args, environment(), output, stderr_fd);
    }

    void start() { pid_ = spawn(stderr_path_); }

    // The launch URL the program prints once it serves.
    std::string launch_url() const {
        const std::regex line(R"(\[lifecycle\] headless: open (http://\S+))");
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(stderr_path_);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            std::smatch match;
            if (std::regex_search(text, match, line)) return match[1];
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    // Waits for the process; its exit status, -2 when a signal ended it, -1 when it did
    // not end in time, -3 when it is no child of ours (already waited for).
    static int wait_exit(pid_t pid, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            if (ended < 0 && errno == ECHILD) return -3;
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~RunningProgram() {
        // Only a child still running is killed: the number of one already waited for may
        // belong to another process by now.
        if (pid_ > 0 && wait_exit(pid_, std::chrono::seconds(0)) == -1) {
            ::kill(pid_, SIGKILL);
            wait_exit(pid_, std::chrono::seconds(5));
        }
    }

    fs::path program_path = QALO_PROGRAM_PATH;  // another build of the program, for side-by-side figures
    std::vector<std::string> arguments = {"--headless"};
    std::vector<std::string> extra_environment;  // "NAME=value", after the isolated ones
    fs::path run_dir_;
    fs::path stderr_path_;
    pid_t pid_ = -1;
};

}  // namespace qalo::testing
