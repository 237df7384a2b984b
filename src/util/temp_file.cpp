/*
 * Writes a file out of sight and publishes it under its target name in one step. Bytes go through
 * write(), may be started towards the disk early, and take_name() syncs them before the rename or
 * link. A named temporary file can be closed and reopened in between, while an unnamed one exists
 * only through its open descriptor. `named_` tells the destructor whether a temporary name is left
 * to remove.
 */
#include "util/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace qalo {
namespace {

// Call it straight after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TempFile::TempFile(std::filesystem::path temp, std::filesystem::path target, Create create)
    : temp_(std::move(temp)), target_(std::move(target)) {
    if (create == Create::unnamed) {
        const std::filesystem::path folder = temp_.parent_path().empty() ? "." : temp_.parent_path();
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        // `named_` is set at once because there is no temporary name to unlink: closing the
        // descriptor discards the file.
        unnamed_ = named_ = fd_ >= 0;
        if (unnamed_) return;
        // Not every file system makes unnamed files (network and user-space ones often do not).
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno("create temporary file");
        create = Create::replace;
    }
    const int flags = create == Create::exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC
                                                  : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    fd_ = ::open(temp_.c_str(), flags, 0644);
    // A throwing constructor runs no destructor, so a file that made the exclusive open fail is
    // not unlinked.
    if (fd_ < 0) throw_errno("create temporary file");
}

// The source is left with no descriptor and marked as named, so its destructor neither closes nor
// unlinks what now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), target_(std::move(other.target_)),
      unnamed_(other.unnamed_), durable_(other.durable_), named_(std::exchange(other.named_, true)) {}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_) ::unlink(temp_.c_str());
}

void TempFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered: if 4096 of 10000 are taken, the loop goes on
        // with the other 5904.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TempFile::start_writeback() {
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (unnamed_) return;
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno("close");
}

void TempFile::make_durable() {
    if (durable_) return;
    // A read-only descriptor is enough for fsync, which flushes the file's data whichever
    // descriptor wrote it.
    if (fd_ < 0) fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) throw_errno("open");
    if (::fsync(fd_) != 0) throw_errno("fsync");
    durable_ = true;
    if (!unnamed_ && ::close(std::exchange(fd_, -1)) != 0) throw_errno("close");
}

void TempFile::take_name() {
    make_durable();
    if (unnamed_) return link_into_place();
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno("rename");
    named_ = true;
}

// A link cannot replace a file: a target that exists is replaced by a rename from the
// temporary name, which then names the whole file only between the two calls.
void TempFile::link_into_place() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno != EEXIST) throw_errno("link");
        ::unlink(temp_.c_str());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0) throw_errno("link");
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            // Saved first, since unlink may overwrite errno.
            const int error = errno;
            ::unlink(temp_.c_str());
            throw std::system_error(error, std::generic_category(), "rename");
        }
    }
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno("close");
}

}  // namespace qalo
