/*
 * Keeps one instance per user and lets a later start ask the running one to show itself.
 * `acquire_instance_lock` picks a folder, opens a lock file there and tries a non-blocking
 * `flock`, so the outcome is known at once. The holder opens an `InstanceChannel`, whose thread
 * waits on a unix socket; a start that finds the lock taken hands the same lock path to
 * `ask_instance_to_show`. Both ends derive the socket's path from the lock path, and both check
 * the other's user id before they exchange a line.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace {

SingleInstanceLock failed(std::string text) {
    SingleInstanceLock lock;
    lock.result = SingleInstanceLock::Result::Failed;
    lock.error = std::move(text);
    return lock;
}

// Replaces each byte outside the plain set, so the name cannot add a path component: "a/b c"
// becomes "a_b_c". Different names can meet in one lock file this way.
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
    // An empty or relative value counts as unset, and the caller then falls back to the temp
    // folder.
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
    // `lstat` looks at the name itself, so a symlink fails the S_ISDIR test below even when it
    // points to a folder.
    if (::lstat(dir.c_str(), &st) != 0) {
        error = os_error_text(errno);
        return {};
    }
    // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
    // is refused.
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
    // O_NOFOLLOW makes the open fail when the lock file's own name is a symlink.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed(os_error_text(errno));

    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        // Another open file holds the lock. `path` is filled in so the caller can go on to reach
        // the holder.
        if (error == EWOULDBLOCK) {
            SingleInstanceLock lock;
            lock.result = SingleInstanceLock::Result::AlreadyRunning;
            lock.path = path;
            return lock;
        }
        return failed(os_error_text(error));
    }

    SingleInstanceLock lock;
    lock.result = SingleInstanceLock::Result::Acquired;
    lock.fd = fd;
    lock.path = path;
    return lock;
}

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";
constexpr int kPeerReadMs = 2000;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void throw_os(const char* what, int error) {
    throw std::runtime_error(fmt::format("{}: {}", what, os_error_text(error)));
}

// False (errno set) when the path does not fit an address.
bool socket_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, which keeps at least one zeroed byte as
    // the terminator.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Reads until a line ends, `wanted` is exceeded or `timeout_ms` passes.
std::string read_line(int fd, std::size_t wanted, int timeout_ms) {
    std::string text;
    // Fixed once, so a peer that sends byte by byte cannot stretch the wait. Whatever has arrived
    // is returned even after a timeout, an error or a closed peer, so callers compare the whole
    // text.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.size() < wanted && (text.empty() || text.back() != '\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[16];
        // Asks for no more than is still wanted: with `wanted` 5 and "sh" received, at most 3
        // bytes.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, wanted - text.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string instance_socket_path(const std::string& lock_path) {
    std::string path = lock_path.ends_with(".lock") ? lock_path.substr(0, lock_path.size() - 5) : lock_path;
    path += ".sock";
    // Test instances' names are long; a socket address holds 107 bytes.
    if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
    const std::size_t slash = lock_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : lock_path.substr(0, slash);
    // The short name adds 6 + 16 + 5 = 27 bytes to the folder, so folders of up to 80 bytes fit;
    // `socket_address` turns down longer ones.
    return dir + "/qalo-" + sha256_hex(lock_path).substr(0, 16) + ".sock";
}

struct InstanceChannel::Impl {
    std::string path;
    Fd listener;
    Fd stop{::eventfd(0, EFD_CLOEXEC)};
    std::function<void()> on_show;
    std::thread thread;

    // Handles one peer at a time; further connections wait in the listener's backlog while a
    // request is read or `on_show` runs.
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener, so a stop wins over waiting connections. The eventfd is
            // not read, so it stays readable once written.
            if (fds[1].revents != 0) return;
            Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() >= 0) answer(peer.get());
        }
    }

    void answer(int peer) {
        if (!peer_is_this_user(peer)) return;
        if (read_line(peer, kShowRequest.size(), kPeerReadMs) != kShowRequest) return;
        try {
            on_show();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[single-instance] show failed: %s\n", e.what());
        }
        send_all(peer, kShownAnswer);
    }
};

InstanceChannel::InstanceChannel(const std::string& lock_path, std::function<void()> on_show)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = instance_socket_path(lock_path);
    impl_->on_show = std::move(on_show);
    if (impl_->stop.get() < 0) throw_os("instance channel", errno);
    impl_->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl_->listener.get() < 0) throw_os("instance channel", errno);
    sockaddr_un address;
    if (!socket_address(impl_->path, address)) throw_os("instance channel", errno);
    // Whoever held the lock before us has ended; its socket is only a name now.
    ::unlink(impl_->path.c_str());
    if (::bind(impl_->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw_os("instance channel", errno);
    // The mode is set before `listen`, since no peer can connect until then.
    if (::chmod(impl_->path.c_str(), 0600) != 0 || ::listen(impl_->listener.get(), 4) != 0) {
        // The destructor does not run when the constructor throws, so the bound name is removed
        // here; errno is saved before `unlink` can change it.
        const int error = errno;
        ::unlink(impl_->path.c_str());
        throw_os("instance channel", error);
    }
    // Started last, when everything `serve` reads is in place. The raw pointer holds because the
    // destructor joins the thread before `impl_` goes.
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

// The write wakes the poll in `serve`, and the join waits for a running `on_show` to finish. The
// channel must not be destroyed from within `on_show`, as the thread would then have to join
// itself.
InstanceChannel::~InstanceChannel() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->stop.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::unlink(impl_->path.c_str());
}

std::optional<std::string> ask_instance_to_show(const std::string& lock_path, std::chrono::milliseconds timeout) {
    const std::string path = instance_socket_path(lock_path);
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return os_error_text(errno);
    sockaddr_un address;
    if (!socket_address(path, address) ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_error_text(errno);
    if (!peer_is_this_user(fd.get())) return "the instance socket belongs to another user";
    if (!send_all(fd.get(), kShowRequest)) return os_error_text(errno);
    // `timeout` covers the wait for the answer alone, which includes the holder's whole `on_show`.
    if (read_line(fd.get(), kShownAnswer.size(), static_cast<int>(timeout.count())) != kShownAnswer)
        return fmt::format("no answer within {} ms", timeout.count());
    return std::nullopt;
}

}  // namespace qalo
