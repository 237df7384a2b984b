/*
 * Decides whether a folder may receive backups or sync data, and sets up a Git-ignored subfolder
 * when the chosen one lies inside a repository. check_destination_folder gathers the protected
 * locations, then tests existence, reparse points, overlap, write permission and Git coverage in
 * that order, and the first failure is thrown as a BackupError. prepare_private_cloud_folder runs
 * the same check, tolerates only the Git refusal, creates or verifies the subfolder and passes
 * that through the full check too. Git is reached through run_git, whose time limit is the only
 * mutable state kept here.
 */
#include "backup/destination.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "storage/paths.hpp"
#include "storage/user_folders.hpp"
#include "util/os_error.hpp"
#include "util/subprocess.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;

struct FolderTexts {
    const char* not_found;
    const char* overlap;
    const char* not_writable;
};
constexpr FolderTexts kBackupTexts{"请选择已存在、可在本机访问的备份文件夹",
                                   "备份文件夹须与应用数据、安装目录和工作目录分开，且不能相互包含",
                                   "备份文件夹不能位于系统目录，且须是当前用户可以写入的文件夹"};
constexpr FolderTexts kSyncTexts{"请选择已存在且可访问的同步文件夹",
                                 "同步文件夹须与应用数据、安装目录和工作目录分开，且不能相互包含",
                                 "同步文件夹不能位于系统目录，且须是当前用户可以写入的文件夹"};
// The text must keep starting with git_covered_code, because prepare_private_cloud_folder
// recognises this refusal by that prefix alone.
const char* const kGitCovered =
    "GIT_PRIVATE_FOLDER_REQUIRED：该目录被上级 Git 仓库覆盖。可点击“创建私有云盘子文件夹”，将备份和同步数据排除在 Git "
    "提交之外。请勿强制添加私有目录。";
const char* const kGitMissing = "无法核验上级 Git 仓库的排除规则；请安装 Git 或选择仓库之外的云盘目录";
const char* const kPrivateTracked = "私有子目录中已有 Git 跟踪记录，请选择另一个云盘文件夹";
const char* const kPrivateUnverified =
    "QaloDesktop-private 已存在且无法验证为私有目录，现有文件保持原样；请选择另一个文件夹";
constexpr const char* kPrivateName = "QaloDesktop-private";
std::atomic<std::int64_t> git_time_limit_ms{30'000};

// The local data root and the program's directory are added when they can be found. A database
// error ends the check instead, since a list without the workspace roots would let an overlap with
// one of them pass.
std::vector<fs::path> protected_locations(const fs::path& data_dir) {
    std::vector<fs::path> places{data_dir};
    try {
        places.push_back(local_data_root());
    } catch (const PathError&) {
    }
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back(program.parent_path());
    try {
        Connection db = Connection::open_raw(data_dir / "qalo-desktop.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        Statement roots = db.query("SELECT root_path FROM workspaces");
        while (roots.step()) places.emplace_back(roots.get_text(0));
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
    return places;
}

// Needs both the variable set to exactly "1" and a path component named .test-runtime; neither is
// enough alone. It lifts only the Git test.
bool is_isolated_test_folder(const fs::path& folder) {
    const char* flag = std::getenv("QALO_ISOLATED_TEST");
    if (flag == nullptr || std::string_view(flag) != "1") return false;
    for (const fs::path& part : folder) {
        if (part == ".test-runtime") return true;
    }
    return false;
}

// Walks up until a directory is its own parent, so /a/b looks for /a/b/.git, /a/.git and /.git.
// Any kind of entry counts, because linked work trees and submodules have a .git file rather than
// a directory. Callers pass a canonical path, so the parents walked are the real ones.
bool holds_git_entry(fs::path dir) {
    for (;;) {
        struct stat st {};
        if (::lstat((dir / ".git").c_str(), &st) == 0) return true;
        if (dir == dir.parent_path()) return false;
        dir = dir.parent_path();
    }
}

fs::path canonical_or_fail(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) fail_operation(os_error_text(ec));
    return canonical;
}

// True only when .gitignore holds a lone "*", Git tracks nothing below the folder, and Git itself
// confirms the rule. The tracking test is needed because ignore rules have no effect on files
// already in the index.
bool probe_private_git_folder(const fs::path& folder) {
    const fs::path ignore = folder / ".gitignore";
    refuse_reparse_points(ignore);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(ignore, ec))) return false;
    const auto size = fs::file_size(ignore, ec);
    if (ec) fail_operation(os_error_text(ec));
    // The file written by prepare_private_cloud_folder has 2 bytes; 16 leaves room for extra white
    // space and bounds the read below.
    if (size > 16) return false;
    std::string text(static_cast<std::size_t>(size), '\0');
    FILE* file = std::fopen(ignore.c_str(), "rbe");
    if (file == nullptr) fail_operation(os_error_text(errno));
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    // For " *\r\n" both positions are 1 and the substring is "*". An empty or blank file gives
    // npos and is refused.
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    if (first == std::string::npos || text.substr(first, last - first + 1) != "*") return false;
    const GitResult tracked = run_git(folder, {"ls-files", "-z", "--", "."});
    if (tracked.code != 0 || !tracked.out.empty()) return false;
    // The "*" pattern matches .gitignore too, so asking about that one file shows whether the rule
    // is in force. Exit code 0 means ignored.
    return run_git(folder, {"check-ignore", "--quiet", "--no-index", "--", ".gitignore"}).code == 0;
}

}  // namespace

// A path that cannot be resolved, such as a deleted workspace, is compared as it was given. The
// length test keeps "/" from becoming empty. With folding, "/Data/Cloud/" becomes "/data/cloud" if
// nothing in it is a link.
std::string folder_compare_key(const fs::path& path, bool fold_case) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    std::string text = to_valid_utf8((ec ? path : canonical).string());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fold_case ? lowercase(text) : text;
}

void set_git_time_limit(std::chrono::milliseconds limit) { git_time_limit_ms = limit.count(); }

GitResult run_git(const fs::path& folder, const std::vector<std::string>& args) {
    RunLimits limits;
    limits.deadline = std::chrono::milliseconds(git_time_limit_ms.load());
    limits.search_path = true;
    std::vector<std::string> environment;
    // An inherited GIT_DIR, GIT_WORK_TREE or GIT_INDEX_FILE would make Git answer for another
    // repository than the one around the folder. The prompt setting is dropped so that the value
    // appended below is the only one.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("GIT_DIR=") || text.starts_with("GIT_WORK_TREE=") ||
            text.starts_with("GIT_INDEX_FILE=") || text.starts_with("GIT_TERMINAL_PROMPT=")) {
            continue;
        }
        environment.emplace_back(text);
    }
    environment.emplace_back("GIT_TERMINAL_PROMPT=0");
    limits.environment = std::move(environment);
    std::vector<std::string> argv{"git", "-c", "core.fsmonitor=false", "-C", folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        RunResult result = run_captured("git", argv, limits);
        // A git that hangs or floods its output cannot vouch for anything.
        if (result.end != RunResult::End::exited) throw BackupError(kGitMissing);
        // A non-zero exit is returned, not thrown, because callers read it as an answer:
        // check-ignore exits with 1 for a path that is not ignored.
        return {result.code, std::move(result.out)};
    } catch (const std::system_error&) {
        throw BackupError(kGitMissing);
    }
}

void check_destination_folder(const fs::path& data_dir, const fs::path& folder, FolderUse use) {
    const FolderTexts& texts = use == FolderUse::sync ? kSyncTexts : kBackupTexts;
    const std::vector<fs::path> places = protected_locations(data_dir);
    const bool isolated = is_isolated_test_folder(folder);
    std::error_code ec;
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) throw BackupError(texts.not_found);
    refuse_reparse_points(folder);
    const std::string key = folder_compare_key(folder, true);
    for (const fs::path& place : places) {
        const std::string guarded = folder_compare_key(place, true);
        // Tested both ways: with data in /home/u/data, a folder inside it is refused, and so is
        // /home/u, which contains it.
        if (is_component_prefix(key, guarded) || is_component_prefix(guarded, key)) throw BackupError(texts.overlap);
    }
    // The program writes here on the user's behalf: never into a system tree, and only where
    // the user may write (whoever owns the folder).
    if (!may_write_into_folder(canonical_or_fail(folder))) throw BackupError(texts.not_writable);
    if (isolated) return;
    if (!holds_git_entry(canonical_or_fail(folder))) return;
    if (!probe_private_git_folder(folder)) throw BackupError(kGitCovered);
}

fs::path prepare_private_cloud_folder(const fs::path& data_dir, const fs::path& folder) {
    try {
        check_destination_folder(data_dir, folder);
    } catch (const BackupError& error) {
        // The private subfolder can cure only the Git refusal; every other one applies to the
        // subfolder as well and is rethrown.
        if (!std::string_view(error.what()).starts_with(git_covered_code)) throw;
    }
    const fs::path private_dir = folder / kPrivateName;
    refuse_reparse_points(private_dir);
    if (holds_git_entry(canonical_or_fail(folder))) {
        // Asks the index, not the disk, so files tracked under this name are found even when the
        // directory is no longer there.
        const GitResult tracked = run_git(folder, {"ls-files", "-z", "--", kPrivateName});
        if (tracked.code != 0 || !tracked.out.empty()) throw BackupError(kPrivateTracked);
    }
    struct stat st {};
    if (::lstat(private_dir.c_str(), &st) != 0) {
        if (::mkdir(private_dir.c_str(), 0700) != 0) fail_operation(os_error_text(errno));
        const fs::path ignore = private_dir / ".gitignore";
        const int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) fail_operation(os_error_text(errno));
        // errno is saved before close, which could overwrite it and change the reported reason.
        const bool written = ::write(fd, "*\n", 2) == 2 && ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        if (!written) fail_operation(os_error_text(error));
    } else if (!probe_private_git_folder(private_dir)) {
        throw BackupError(kPrivateUnverified);
    }
    // The subfolder has to pass on its own; this time the Git test finds the .gitignore written or
    // verified above.
    check_destination_folder(data_dir, private_dir);
    return private_dir;
}

}  // namespace qalo::backup
