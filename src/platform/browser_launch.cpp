/*
 * Finds a Chromium-type browser, builds its command line and starts it with a debugging pipe. The
 * three steps are separate functions: find_browser_executable gives the path, chromium_arguments
 * the switches, and spawn_browser takes both along with the child's end of the pipe. That
 * descriptor should first go through move_above_pipe_fds, because the browser expects the pipe on
 * descriptors 3 and 4.
 */
#include "platform/browser_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/devtools_pipe.hpp"
#include "util/os_error.hpp"
#include "util/spawn.hpp"

namespace qalo {
namespace {


// Splits at whitespace alone; quotes have no meaning, so a switch cannot contain a space. After a
// word that reaches the end, pos is npos and the next search finds nothing, which ends the loop.
void append_words(std::vector<std::string>& out, const std::string& text) {
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t\r\n", pos)) != std::string::npos) {
        const auto end = text.find_first_of(" \t\r\n", pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
}

}  // namespace

// Takes over fd: a number up to 4 is closed whether or not the copy succeeds, and the caller goes
// on with the result. A pipe end left on 3 or 4 would collide with the targets in spawn_browser.
int move_above_pipe_fds(int fd) {
    if (fd > 4) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    // Saved because close may overwrite errno, and the caller needs the reason the copy failed.
    const int error = errno;
    ::close(fd);
    if (moved < 0) errno = error;
    return moved;
}

pid_t spawn_browser(const std::string& executable, const std::vector<std::string>& arguments, int child_fd) {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnOptions options;
    // The browser reads commands from 3 and writes answers to 4. Both are the same descriptor
    // here, so child_fd must work in both directions.
    options.dup2 = {{child_fd, 3}, {child_fd, 4}};
    pid_t pid = -1;
    const int rc = spawn_clean(executable, argv, options, pid);
    if (rc != 0) throw std::runtime_error("无法启动浏览器: " + os_error_text(rc));
    return pid;
}

std::vector<std::string> chromium_arguments(const BrowserWindowOptions& options, const std::string& user_data_dir,
                                            const std::string& extra_switches, bool as_root) {
    std::vector<std::string> args = {
        "--app=" + options.url,          "--user-data-dir=" + user_data_dir,
        "--remote-debugging-pipe",       "--no-first-run",
        "--no-default-browser-check",    "--disable-background-networking",
        "--disable-component-update",    "--disable-sync",
        // The window's X11 class names the program, so its launcher claims it; the
        // page's language is the user's choice, never a cue for a translate offer.
        "--class=" QALO_WINDOW_CLASS,    "--disable-features=Translate",
        // Nothing secret lives in the profile (the session cookie is in memory), and a
        // locked keyring would hold the window blank behind its unlock prompt.
        "--password-store=basic",
    };
    // Saved bounds are also held to the minimum size, so a window stored very small does not come
    // back that way.
    const WindowBounds size =
        at_least(options.bounds.value_or(WindowBounds{0, 0, options.default_width, options.default_height}),
                 options.min_width, options.min_height);
    args.push_back(fmt::format("--window-size={},{}", size.width, size.height));
    // The zeros in the fallback bounds above are placeholders, not a position; with no saved
    // bounds the switch is left out.
    if (options.bounds) args.push_back(fmt::format("--window-position={},{}", options.bounds->x, options.bounds->y));
    if (as_root) args.push_back("--no-sandbox");  // the browser's sandbox refuses to run as root
    append_words(args, extra_switches);
    return args;
}

// A choice is final: if it is not found the result is empty, with no fallback to the names below.
// One with a slash is taken as a path, one without is searched for on path_env.
std::optional<std::string> find_browser_executable(std::string_view chosen, std::string_view path_env) {
    if (!chosen.empty()) {
        if (chosen.find('/') != std::string_view::npos) {
            const std::string path(chosen);
            return is_executable_file(path) ? std::optional<std::string>(path) : std::nullopt;
        }
        return find_on_path(chosen, path_env);
    }
    // Tried ahead of path_env, so a chromium found earlier on that path does not replace this one.
    // The names after it are tried in order, google-chrome last.
    if (is_executable_file("/usr/bin/chromium")) return "/usr/bin/chromium";
    for (const std::string_view name : {"chromium", "chromium-browser", "google-chrome"})
        if (auto found = find_on_path(name, path_env)) return found;
    return std::nullopt;
}

}  // namespace qalo
