/*
 * Lists the files below a root with up to four threads, without following links inside it, and
 * returns them sorted by path. The threads share a stack of folders: each takes one, collects its
 * files in a Share of its own and gives the subfolders back, until the stack is empty and nobody
 * is listing. Reaching the file limit stops all threads early; the result then also names the
 * folders listed completely, so that a missing file can be told from one not reached. Paths stay
 * raw bytes for system calls and become valid UTF-8 in the result.
 */
#include "workspace/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "db/error.hpp"
#include "storage/paths.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Listing folders is bound by system calls that scale across cores; a few threads
// bring a 50,000-file walk well below a single-threaded `find`.
constexpr unsigned max_walk_threads = 4;

// "/a/b/" gives "b"; for "/" the loop keeps the single slash and the result is empty.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view raw_extension(std::string_view name) { return file_name_extension(name).value_or(""); }

// Fixed names must match exactly, extensions in any ASCII case: "a.TMP" is ignored, "thumbs.db" is
// not.
bool is_ignored_name(std::string_view name) {
    if (name.starts_with("~$") || name == "desktop.ini" || name == "Thumbs.db") return true;
    const std::string extension = ascii_lower(raw_extension(name));
    return extension == "tmp" || extension == "swp";
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out.append(folder);
    if (folder != "/") out.push_back('/');
    out.append(name);
    return out;
}

// "/x/a.txt" gives "/x" and "/a.txt" gives "/"; a path without a slash has no parent here and
// gives an empty string.
std::string parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// Raw bytes open the folder; `valid` tells whether they are already the text form.
struct Folder {
    std::string raw;
    bool valid = true;
    std::string text() const { return valid ? raw : to_valid_utf8(raw); }
};

std::string canonical_root(const std::string& root) {
    // Resolves links in the root itself, which is what lets list() open it with O_NOFOLLOW.
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (resolved == nullptr) throw DbError::io(os_error_text(std::error_code(errno, std::system_category())));
    std::string canonical(resolved);
    std::free(resolved);
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw DbError::io("工作目录不可读或不是目录");
    }
    return canonical;
}

// What one thread gathered.
struct Share {
    std::vector<WorkspaceFileEntry> files;
    std::uint64_t skipped = 0;
    std::vector<std::string> listed;  // folders listed to their end
    // An exception leaving a std::thread would terminate the program, so it is carried here and
    // rethrown by gather() after the joins.
    std::exception_ptr error;
};

// A stack of folders shared by the walking threads, taken last in, first out. The
// walk ends when the stack is empty and no thread is listing, or at the limit.
class Walk {
public:
    Walk(Folder root, std::int64_t workspace_id, std::size_t relative_offset)
        : workspace_id_(workspace_id), relative_offset_(relative_offset) {
        stack_.push_back(std::move(root));
    }

    void work(Share& share) {
        try {
            Folder folder;
            std::vector<Folder> found;
            while (next(folder)) {
                found.clear();
                if (list(folder, found, share)) share.listed.push_back(folder.text());
                // Needed after a failed listing too: it lowers `busy_`, without which idle threads
                // would wait forever. Subfolders found before a read error are still walked.
                give_back(found);
            }
        } catch (...) {
            share.error = std::current_exception();
            stop();
        }
    }

    bool limit_reached() const { return limit_reached_; }

private:
    bool next(Folder& out) {
        std::unique_lock lock(mutex_);
        // An empty stack alone is not the end, because a thread still listing may add folders;
        // idle threads wait until `busy_` is zero as well.
        wake_.wait(lock, [&] { return stopped_ || !stack_.empty() || busy_ == 0; });
        if (stopped_ || stack_.empty()) return false;
        out = std::move(stack_.back());
        stack_.pop_back();
        ++busy_;
        return true;
    }

    void give_back(std::vector<Folder>& found) {
        std::lock_guard lock(mutex_);
        --busy_;
        for (Folder& folder : found) stack_.push_back(std::move(folder));
        // A folder without subfolders gives waiting threads nothing to do, so they are woken only
        // if it was the last one in progress and they can leave.
        if (!found.empty() || busy_ == 0) wake_.notify_all();
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        wake_.notify_all();
    }

    // Exactly `workspace_walk_limit` claims succeed.
    bool claim_file() {
        if (limit_reached_) return false;
        // fetch_add returns the count before this claim, so with a limit of N the values 0 to N-1
        // pass. Only file N+1 marks the limit as reached; a tree of exactly N files ends as a
        // complete walk.
        if (claimed_.fetch_add(1) < workspace_walk_limit) return true;
        limit_reached_ = true;
        stop();
        return false;
    }

    // False when the listing did not reach its end.
    bool list(const Folder& folder, std::vector<Folder>& found, Share& share) {
        // With O_NOFOLLOW, a folder replaced by a link since it was found is not entered but
        // counted as skipped.
        const int fd = ::open(folder.raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ++share.skipped;
            return false;
        }
        // On success the stream owns `fd` and closedir() closes it, so only the failure branch
        // closes it by hand.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            ++share.skipped;
            return false;
        }
        bool complete = true;
        for (;;) {
            // readdir() returns null both at the end and on error; errno alone tells them apart,
            // and calls made by take() may have changed it.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) {
                    ++share.skipped;
                    complete = false;
                }
                break;
            }
            if (!take(fd, folder, *entry, found, share)) {
                complete = false;
                break;
            }
        }
        ::closedir(dir);
        return complete;
    }

    // False when the limit stops the walk.
    bool take(int fd, const Folder& folder, const dirent& entry, std::vector<Folder>& found, Share& share) {
        const std::string_view name = entry.d_name;
        // Ignored names cover folders too: nothing below a folder called "old.tmp" is listed.
        if (name == "." || name == ".." || is_ignored_name(name)) return true;
        unsigned char type = entry.d_type;
        struct stat info {};
        bool have_info = false;
        // Some file systems do not report the type; one stat then serves for type, size and time.
        if (type == DT_UNKNOWN) {
            if (!stat_entry(fd, entry.d_name, info, share)) return true;
            have_info = true;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
        }
        // Links are never followed. Anything else that is not a folder counts as a file:
        // the extractor refuses devices, pipes and sockets without opening them.
        if (type == DT_DIR) {
            found.push_back(Folder{join_path(folder.raw, name), folder.valid && is_valid_utf8(name)});
            return true;
        }
        if (type == DT_LNK) return true;
        if (!have_info && !stat_entry(fd, entry.d_name, info, share)) return true;
        // The entry may have been replaced since readdir() reported its type, so the fresh stat
        // result decides again.
        if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return true;
        // Claimed only now, so that links, folders and entries that failed to stat do not use up
        // the limit.
        if (!claim_file()) return false;
        std::string raw = join_path(folder.raw, name);
        WorkspaceFileEntry& file = share.files.emplace_back();
        file.path = folder.valid && is_valid_utf8(name) ? std::move(raw) : to_valid_utf8(raw);
        // The offset is measured on the root's text form because `path` is text as well;
        // conversion may change the length of raw bytes.
        file.relative_path = file.path.size() > relative_offset_ ? file.path.substr(relative_offset_) : file.path;
        file.workspace_id = workspace_id_;
        // Times before 1970 are stored as 0, and fractions of a second are dropped.
        file.modified_at = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
        file.size = static_cast<std::uint64_t>(info.st_size);
        return true;
    }

    // A file that vanished since it was listed is not there: no skip for it.
    static bool stat_entry(int fd, const char* name, struct stat& info, Share& share) {
        if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ENOENT) ++share.skipped;
        return false;
    }

    const std::int64_t workspace_id_;
    const std::size_t relative_offset_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Folder> stack_;
    std::size_t busy_ = 0;
    bool stopped_ = false;
    std::atomic<std::size_t> claimed_{0};
    std::atomic<bool> limit_reached_{false};
};

WorkspaceWalk gather(std::vector<Share>& shares, bool limit_reached) {
    WorkspaceWalk walk;
    std::size_t total = 0;
    for (const Share& share : shares) {
        // An error in any thread discards the whole walk instead of returning a partial list.
        if (share.error) std::rethrow_exception(share.error);
        total += share.files.size();
    }
    walk.files.reserve(total);
    for (Share& share : shares) {
        std::move(share.files.begin(), share.files.end(), std::back_inserter(walk.files));
        walk.skipped += share.skipped;
        // walk_rules_out() consults this set only after the limit was reached, so a walk that
        // ended normally leaves it empty.
        if (limit_reached) {
            for (std::string& folder : share.listed) walk.listed_folders.insert(std::move(folder));
        }
    }
    walk.limit_reached = limit_reached;
    // Which thread lists which folder varies from run to run; sorting gives a repeatable order.
    std::sort(walk.files.begin(), walk.files.end(),
              [](const WorkspaceFileEntry& a, const WorkspaceFileEntry& b) { return a.path < b.path; });
    // There is room for one warning and the limit takes precedence; the number of unreadable
    // entries stays available in `skipped`.
    if (limit_reached) {
        walk.warning = fmt::format("扫描已达到 {} 个文件上限，结果不完整", workspace_walk_limit);
    } else if (walk.skipped > 0) {
        walk.warning = fmt::format("有 {} 个目录或文件无法读取", walk.skipped);
    }
    return walk;
}

}  // namespace

bool is_ignored_workspace_file(std::string_view path) { return is_ignored_name(last_component(path)); }

// An extension that is not valid UTF-8 gives an empty string, the same as having none.
std::string workspace_file_extension(std::string_view path) {
    const std::string_view extension = raw_extension(last_component(path));
    return is_valid_utf8(extension) ? ascii_lower(extension) : std::string();
}

WorkspaceWalk walk_workspace_files(const std::string& root, std::int64_t workspace_id) {
    const std::string canonical = canonical_root(root);
    Folder top{canonical, is_valid_utf8(canonical)};
    const std::string root_text = top.text();
    // The offset skips the root and its slash: "/home/u" has 7 bytes, so 8 turns "/home/u/a/b.txt"
    // into "a/b.txt". The root "/" is its own slash, hence 1.
    Walk walk(std::move(top), workspace_id, root_text == "/" ? 1 : root_text.size() + 1);

    // hardware_concurrency() may return 0, which becomes 1 here; 16 becomes 4.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, max_walk_threads);
    // Sized once before any helper starts, because the helpers hold references to its elements.
    std::vector<Share> shares(threads);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back([&walk, &share = shares[i]] { walk.work(share); });
        } catch (const std::system_error&) {
            break;  // fewer helpers, same walk
        }
    }
    // The calling thread walks as well, so the walk completes even if no helper could be started.
    walk.work(shares[0]);
    for (std::thread& helper : helpers) helper.join();
    return gather(shares, walk.limit_reached());
}

// Does not search `walk.files` itself. After the limit was reached, "/r/a/x.txt" is ruled out only
// if "/r/a" was listed to its end; otherwise the answer is true for every path.
bool walk_rules_out(const WorkspaceWalk& walk, std::string_view path) {
    return !walk.limit_reached || walk.listed_folders.contains(parent_of(path));
}

}  // namespace qalo
