#include "util/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qalo {
namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TempFile::TempFile(std::filesystem::path temp, std::filesystem::path target, Create create)
    : temp_(std::move(temp)), target_(std::move(target)) {
    const int flags = create == Create::exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC
                                                  : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    fd_ = ::open(temp_.c_str(), flags, 0644);
    if (fd_ < 0) throw_errno("create temporary file");
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), target_(std::move(other.target_)),
      durable_(other.durable_), named_(std::exchange(other.named_, true)) {}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_) ::unlink(temp_.c_str());
}

void TempFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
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
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno("close");
}

void TempFile::make_durable() {
    if (durable_) return;
    if (fd_ < 0) fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) throw_errno("open");
    if (::fsync(fd_) != 0) throw_errno("fsync");
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno("close");
    durable_ = true;
}

void TempFile::take_name() {
    make_durable();
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno("rename");
    named_ = true;
}

}  // namespace qalo
