#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/ids.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // best effort: the rename itself has happened
    ::fsync(fd);
    ::close(fd);
}

std::filesystem::path partial_path_for(const std::filesystem::path& target) {
    const std::string name = to_valid_utf8(target.filename().string());
    return target.parent_path() / ("." + name + ".partial-" + new_uuid_v4());
}

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const std::function<void()>& before_rename) {
    const std::filesystem::path temporary = partial_path_for(target);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("create temporary file");
    try {
        write_all(fd, bytes);
        if (::fsync(fd) != 0) throw_errno("fsync");
        if (before_rename) before_rename();
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw_errno("rename");
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    sync_directory(target.parent_path().empty() ? "." : target.parent_path());
}

}  // namespace qalo
