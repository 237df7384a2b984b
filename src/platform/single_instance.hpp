#pragma once
#include <string>

namespace qalo {

// The outcome of taking the per-user single-instance lock.
struct SingleInstanceLock {
    enum class Result { Acquired, AlreadyRunning, Failed };
    Result result = Result::Failed;
    std::string error;  // for Failed: the system's error text
    int fd = -1;        // held open (never closed) for the life of the process
};

// Takes an exclusive `flock` on "<XDG_RUNTIME_DIR or temp dir>/<name>.lock", where
// `name` is the instance name without any "Local\" prefix. Opened O_CLOEXEC so a
// relaunched process does not inherit it.
SingleInstanceLock acquire_instance_lock(const std::string& name);

}  // namespace qalo
