#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace qalo {
namespace {

SingleInstanceLock failed(std::string text) {
    SingleInstanceLock lock;
    lock.result = SingleInstanceLock::Result::Failed;
    lock.error = std::move(text);
    return lock;
}

std::string sanitized(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) c = '_';
    }
    return out;
}

std::optional<std::string> runtime_dir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || *value != '/') return std::nullopt;
    struct stat st {};
    if (::stat(value, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(value);
}

// The per-user folder in the shared temp dir. Anyone may create names there, so a
// folder we did not make ourselves (a symlink, another owner, open permissions) is
// refused rather than trusted.
std::string private_temp_dir(std::string& error) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        error = os_error_text(ec.value());
        return {};
    }
    const std::string dir = (base / fmt::format("qalo-{}", ::getuid())).string();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = os_error_text(errno);
        return {};
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        error = os_error_text(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = fmt::format("lock folder {} is not a private folder of this user", dir);
        return {};
    }
    return dir;
}

}  // namespace

SingleInstanceLock acquire_instance_lock(const std::string& name) {
    std::string dir;
    if (const auto runtime = runtime_dir()) {
        dir = *runtime;
    } else {
        std::string error;
        dir = private_temp_dir(error);
        if (dir.empty()) return failed(std::move(error));
    }

    const std::string path = dir + "/" + sanitized(name) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed(os_error_text(errno));

    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            SingleInstanceLock lock;
            lock.result = SingleInstanceLock::Result::AlreadyRunning;
            return lock;
        }
        return failed(os_error_text(error));
    }

    SingleInstanceLock lock;
    lock.result = SingleInstanceLock::Result::Acquired;
    lock.fd = fd;
    return lock;
}

}  // namespace qalo
