#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qalo {

// The outcome of taking the per-user single-instance lock.
struct SingleInstanceLock {
    enum class Result { Acquired, AlreadyRunning, Failed };
    Result result = Result::Failed;
    std::string error;  // for Failed: the system's error text
    int fd = -1;        // held open (never closed) for the life of the process
    std::string path;   // the lock file, unless Failed
};

// Takes an exclusive `flock` on "<XDG_RUNTIME_DIR or temp dir>/<name>.lock", where
// `name` is the instance name without any "Local\" prefix. Opened O_CLOEXEC so a
// relaunched process does not inherit it.
SingleInstanceLock acquire_instance_lock(const std::string& name);

// The unix socket beside a lock file, by which a later start reaches the instance
// that holds the lock.
std::string instance_socket_path(const std::string& lock_path);

// The holder's end: a socket in the lock's private folder, mode 0600, answered on a
// thread of its own. A peer of another user is dropped unheard; each "show" request
// runs `on_show` on that thread before it is answered.
class InstanceChannel {
public:
    // Needs the lock held (a socket left by an ended holder is replaced). Throws
    // std::runtime_error with the system's text.
    InstanceChannel(const std::string& lock_path, std::function<void()> on_show);
    ~InstanceChannel();
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The later start's end: asks the holder to show its window and waits for its answer.
// None on success, else why the holder could not be reached.
std::optional<std::string> ask_instance_to_show(const std::string& lock_path,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qalo
