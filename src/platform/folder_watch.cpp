/*
 * Turns the kernel's inotify records for a directory tree into an ordered stream of callback
 * events. One thread polls the inotify descriptor and an eventfd; read_batch splits what it reads
 * into records, translate turns them into entries of outgoing_, and deliver hands out the settled
 * ones from the front. Since inotify watches single directories, directories_ maps each watch
 * descriptor to its path and is updated as directories appear, move or vanish. The constructor
 * fills the queue and the map before it starts the thread, which uses them alone from then on; the
 * destructor touches just stopping_, wake_ and the thread itself.
 */
#include "platform/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iostream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// IN_ONLYDIR makes adding a watch fail with ENOTDIR if the path has meanwhile become something
// else, and IN_DONT_FOLLOW keeps a symlink from pulling its target into the watch. IN_EXCL_UNLINK
// ends events for files that were deleted but are still open.
constexpr std::uint32_t kDirectoryMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                         IN_ONLYDIR | IN_EXCL_UNLINK | IN_DONT_FOLLOW;
// How long an IN_MOVED_FROM waits for its IN_MOVED_TO before it counts as moved out.
constexpr auto kMovePairWait = std::chrono::milliseconds(50);
// Must hold at least one record with the longest file name, or read fails with EINVAL; this size
// takes many records at once.
constexpr std::size_t kReadBufferSize = 64 * 1024;

std::string watch_error_text(const fs::path& dir, int error) {
    std::string text = fmt::format("cannot watch {}: {}", dir.string(), os_error_text(error));
    // The system's text for ENOSPC speaks of a full device, which would mislead here.
    if (error == ENOSPC) text += "; the limit fs.inotify.max_user_watches is reached";
    return text;
}

// The directory vanished or was replaced before we got to it; its removal is reported anyway.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

// True for `dir` itself and for what lies below it. The separator check matters: "/a/b/c" is
// within "/a/b", but "/a/bc" is not, although it shares the prefix.
bool within(const std::string& path, const std::string& dir) {
    return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// Sole owner of a descriptor, hence not copyable. As a member it also closes the descriptor when a
// later step of the owner's constructor throws.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

int checked(int fd, const fs::path& root) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot watch " + root.string());
    return fd;
}

// An event waiting for delivery; `cookie` marks an IN_MOVED_FROM whose pair may still come.
struct Outgoing {
    FolderWatchEvent event;
    // Reset once the pair has arrived; an entry without a cookie is settled and may be delivered.
    std::optional<std::uint32_t> cookie;
    bool is_directory = false;
    // Has a meaning only while `cookie` is set.
    Clock::time_point deadline;
};

class InotifyWatch final : public FolderWatchHandle {
public:
    InotifyWatch(const fs::path& root, FolderWatchCallback callback)
        : root_(root),
          callback_(std::move(callback)),
          inotify_(checked(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), root)),
          wake_(checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), root)) {
        // Failing to watch the root throws to the caller, whereas trouble with a directory below
        // it becomes an error event.
        root_wd_ = checked(::inotify_add_watch(inotify_.get(), root_.c_str(), kDirectoryMask), root_);
        directories_.emplace(root_wd_, root_);
        // What exists at the start is watched but not reported as created.
        watch_below(root_, false);
        // Started last, because the thread uses the members without a lock.
        thread_ = std::thread([this] { run(); });
    }

    ~InotifyWatch() override {
        // Set before the eventfd is written, so that the woken thread finds the flag up. Entries
        // still queued are dropped, and the join waits for a callback in progress.
        stopping_.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    void run() {
        try {
            deliver(false);  // errors met while watching the tree at start
        } catch (const std::exception& e) {
            std::cerr << "[watch] " << e.what() << '\n';
        }
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        while (!stopping_.load()) {
            // The handler sits inside the loop, so an exception from one round is logged and
            // watching goes on.
            try {
                if (::poll(fds, 2, poll_timeout()) < 0) {
                    if (errno == EINTR) continue;
                    push_error(fmt::format("waiting for inotify events failed: {}", os_error_text(errno)));
                    deliver(true);
                    return;
                }
                if (fds[1].revents != 0) return;
                // Also after a timeout: a read that finds nothing settles the moves waiting for a pair.
                if (!read_batch()) {
                    // No later read will come, so moves still waiting are flushed as removals and
                    // the error queued behind them gets out.
                    deliver(true);
                    return;
                }
                deliver(false);
            } catch (const std::exception& e) {
                std::cerr << "[watch] " << e.what() << '\n';
            }
        }
    }

    // The front entry alone decides: deliver stops at a waiting move, so whatever is queued behind
    // it must wait too. -1 blocks until a descriptor is ready. Rounding up avoids spinning on zero
    // timeouts: 0.4 ms left gives 1, and a deadline already past gives 0.
    int poll_timeout() const {
        if (outgoing_.empty() || !outgoing_.front().cookie) return -1;
        const auto left = outgoing_.front().deadline - Clock::now();
        return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }

    bool read_batch() {
        // Taken before the read, so that deliver gives up on a pair only after a read begun at or
        // past the deadline had its chance to find it. If a slow callback holds the thread for 200
        // ms, the pair may already sit in the kernel's queue, and the clock alone would give up
        // too early.
        last_read_ = Clock::now();
        const ssize_t size = ::read(inotify_.get(), buffer_, sizeof buffer_);
        if (size < 0) {
            // An empty queue is normal after a timeout and counts as success, which lets deliver
            // settle overdue moves.
            if (errno == EAGAIN || errno == EINTR) return true;
            push_error(fmt::format("reading inotify events failed: {}", os_error_text(errno)));
            return false;
        }
        // Records vary in length: a 16-byte header, then `len` bytes of padded name. With a `len`
        // of 16 the next record starts 32 bytes on. The kernel returns whole records, so the loop
        // ends exactly at `size`.
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer_ + at);
            translate(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return true;
    }

    void translate(const inotify_event& event) {
        // Must come before the lookup: an overflow record carries the descriptor -1, which the map
        // does not hold.
        if (event.mask & IN_Q_OVERFLOW) {
            push_error("inotify event queue overflowed; some changes were lost");
            return;
        }
        const auto found = directories_.find(event.wd);
        // Records already queued for a watch that was dropped still arrive; they are ignored here.
        if (found == directories_.end()) return;
        // The kernel has ended this watch, for instance because the directory was deleted.
        if (event.mask & IN_IGNORED) {
            directories_.erase(found);
            return;
        }
        if (event.len == 0 || event.name[0] == '\0') {
            // The parent's watch reports changes to a directory itself; only the root has no parent.
            if (event.wd == root_wd_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) lose_root();
            return;
        }
        fs::path path = found->second / event.name;
        const bool is_directory = (event.mask & IN_ISDIR) != 0;
        if (event.mask & IN_CREATE) {
            // Queued before the directory is walked, so that a directory is reported ahead of its
            // contents.
            push(FolderChangeKind::created, {path});
            if (is_directory) watch_new_directory(path);
        } else if (event.mask & IN_DELETE) {
            push(FolderChangeKind::removed, {std::move(path)});
        } else if (event.mask & IN_MOVED_FROM) {
            // Queued as a removal, which is what it stays if no pair comes; moved_in turns it into
            // a rename.
            Outgoing move{{std::nullopt, FolderChangeKind::removed, {std::move(path)}}, event.cookie, is_directory,
                          Clock::now() + kMovePairWait};
            outgoing_.push_back(std::move(move));
        } else if (event.mask & IN_MOVED_TO) {
            moved_in(event.cookie, std::move(path), is_directory);
        } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            push(FolderChangeKind::modified, {std::move(path)});
        }
    }

    // Looks for the waiting half with the same cookie and turns it into a rename in place, so the
    // rename keeps the position of its first half. Settled entries have no cookie and never match.
    // Without a match the item came from outside the tree, or its first half was already given up,
    // and it counts as created.
    void moved_in(std::uint32_t cookie, fs::path path, bool is_directory) {
        for (auto it = outgoing_.rbegin(); it != outgoing_.rend(); ++it) {
            if (it->cookie != cookie) continue;
            fs::path old = std::move(it->event.paths.front());
            // Watches survive a rename with their descriptors unchanged, but the stored paths do
            // not; this runs before both paths are moved into the event.
            if (it->is_directory) rename_watched(old.native(), path.native());
            it->event.kind = FolderChangeKind::renamed;
            it->event.paths = {std::move(old), std::move(path)};
            it->cookie.reset();
            return;
        }
        push(FolderChangeKind::created, {path});
        if (is_directory) watch_new_directory(path);
    }

    // Delivers what is settled, in order; a move still waiting for its pair holds back what follows.
    void deliver(bool flush) {
        // Checking the flag before each event means the destructor waits for at most one more
        // callback.
        while (!outgoing_.empty() && !stopping_.load()) {
            Outgoing& front = outgoing_.front();
            if (front.cookie) {
                if (!flush && last_read_ < front.deadline) return;
                if (front.is_directory) unwatch_tree(front.event.paths.front().native());
            }
            // Taken off the queue before the callback runs, so an event whose callback throws is
            // not delivered again.
            const FolderWatchEvent event = std::move(front.event);
            outgoing_.pop_front();
            try {
                callback_(event);
            } catch (const std::exception& e) {
                std::cerr << "[watch] callback failed: " << e.what() << '\n';
            }
        }
    }

    void push(FolderChangeKind kind, std::vector<fs::path> paths) {
        if (!outgoing_.empty()) {
            // Compares with the last queued entry alone, so modify, close on one file give one
            // event, while a change to another file in between keeps them apart. A waiting move is
            // not merged with, since it may still become a rename.
            const Outgoing& last = outgoing_.back();
            // An editor's write, flush and close come as a run of identical changes.
            if (!last.cookie && !last.event.error && last.event.kind == kind && last.event.paths == paths) return;
        }
        outgoing_.push_back({{std::nullopt, kind, std::move(paths)}, std::nullopt, false, {}});
    }

    void push_error(std::string text) { outgoing_.push_back({{std::move(text), FolderChangeKind::other, {}}, std::nullopt, false, {}}); }

    // Returns false when the directory is not watched; the failure is queued as an error unless
    // the directory is simply gone.
    bool add_watch(const fs::path& dir) {
        const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kDirectoryMask);
        if (wd < 0) {
            if (!vanished(errno)) push_error(watch_error_text(dir, errno));
            return false;
        }
        // Watching the same directory again yields the same descriptor, so the path is replaced.
        directories_.insert_or_assign(wd, dir);
        return true;
    }

    // Files may be created in a new directory before its watch exists, so what is
    // already there is reported after the watch is added.
    void watch_new_directory(const fs::path& dir) {
        // Something created between the two steps may be reported twice, by the listing and by its
        // own record, rather than missed.
        if (add_watch(dir)) watch_below(dir, true);
    }

    // Walks the tree with an explicit stack instead of recursion. `top` must already be watched,
    // as is every directory put on the stack; one that cannot be listed is reported and the walk
    // goes on.
    void watch_below(const fs::path& top, bool report) {
        std::vector<fs::path> pending{top};
        while (!pending.empty()) {
            const fs::path dir = std::move(pending.back());
            pending.pop_back();
            if (const int error = list_and_watch(dir, report, pending); error != 0 && !vanished(error)) {
                push_error(fmt::format("cannot list {}: {}", dir.string(), os_error_text(error)));
            }
        }
    }

    // Watches the folders found in `dir` and adds them to `pending`; the listing's own
    // types serve, so only entries of unknown type cost a stat. Returns the listing's error.
    int list_and_watch(const fs::path& dir, bool report, std::vector<fs::path>& pending) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        // On success the listing owns `fd` and closedir closes it; on failure it is still ours to
        // close.
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        int error = 0;
        for (;;) {
            // readdir returns null both at the end and on failure; errno tells them apart only if
            // cleared first.
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                error = errno;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            bool is_directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                // Not following links matches what d_type says of them: a link to a directory is
                // no directory here.
                is_directory = ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
            }
            if (!report && !is_directory) continue;
            fs::path path = dir / name;
            if (report) push(FolderChangeKind::created, {path});
            // A directory whose watch failed is not descended into.
            if (is_directory && add_watch(path)) pending.push_back(std::move(path));
        }
        ::closedir(listing);
        return error;
    }

    // Swaps the prefix of the moved directory and everything below it. From "/r/a" to "/r/b",
    // "/r/a/x" becomes "/r/b" plus "/x", and "/r/a" itself becomes "/r/b" plus nothing.
    void rename_watched(const std::string& from, const std::string& to) {
        for (auto& [wd, path] : directories_) {
            if (within(path.native(), from)) path = to + path.native().substr(from.size());
        }
    }

    // A directory moved out of the tree keeps its watches; drop them so nothing outside is reported.
    void unwatch_tree(const std::string& dir) {
        for (auto it = directories_.begin(); it != directories_.end();) {
            if (!within(it->second.native(), dir)) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(inotify_.get(), it->first);
            // Removing the watch makes the kernel queue an IN_IGNORED record, which translate then
            // skips because the entry is gone.
            it = directories_.erase(it);
        }
    }

    // Paths below a moved root would all be wrong; stop watching rather than report them.
    void lose_root() {
        push_error(fmt::format("the watched folder {} was moved or deleted", root_.string()));
        for (const auto& [wd, path] : directories_) ::inotify_rm_watch(inotify_.get(), wd);
        // With the map empty, records still queued for these watches are ignored; the thread
        // stays, waiting for the destructor to wake it.
        directories_.clear();
    }

    const fs::path root_;
    const FolderWatchCallback callback_;
    Fd inotify_;
    Fd wake_;
    // Tells the root's own move or deletion from that of a directory below it.
    int root_wd_ = -1;
    std::unordered_map<int, fs::path> directories_;  // wd -> path, live watches only
    std::deque<Outgoing> outgoing_;
    Clock::time_point last_read_;
    std::atomic<bool> stopping_{false};
    // Aligned because read_batch reads the records in place.
    alignas(inotify_event) char buffer_[kReadBufferSize];
    std::thread thread_;
};

}  // namespace

// The first walk runs on the caller's thread, so a large tree delays the return.
std::unique_ptr<FolderWatchHandle> start_folder_watch(const std::filesystem::path& root, FolderWatchCallback callback) {
    return std::make_unique<InotifyWatch>(root, std::move(callback));
}

}  // namespace qalo
