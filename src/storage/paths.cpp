/*
 * Derives the program's data and cache locations from environment variables and checks paths
 * before they are used. A relative cache path passes a check of its text, then a check for links,
 * then canonicalisation with a test that it stays below the root. Writing repeats the link check
 * once the directories exist. Locations are worked out anew on each call; only CheckedCacheRoot
 * keeps a resolved root, for its own lifetime. Refusals are PathError, except that
 * CheckedCacheRoot answers none and an unusable data directory after set-up is a logic_error.
 */
#include "storage/paths.hpp"
#include "storage/user_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view app_folder = "QaloDesktop";
constexpr std::string_view data_dir_unavailable =
    "Windows 用户数据目录不可用，已停止初始化，避免在程序目录创建个人数据";
constexpr std::string_view overlap_text =
    "工作目录与应用数据目录重叠。请选择独立的工作文件夹，源文件将保持只读。";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool is_absolute_text(const std::optional<std::string>& text) { return text && !text->empty() && (*text)[0] == '/'; }

// A relative value counts as unset: with XDG_DATA_HOME=data and HOME=/home/u the result is
// /home/u/.local/share.
std::optional<std::string> xdg_dir(const char* variable, const char* home_relative) {
    if (auto value = env(variable); is_absolute_text(value)) return value;
    if (auto home = env("HOME"); is_absolute_text(home)) return *home + "/" + home_relative;
    return std::nullopt;
}

bool is_blank(std::string_view text) {
    for (unsigned char c : text) {
        if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
    }
    // Non-ASCII white space (U+00A0, U+3000, ...) is not blank enough to matter here:
    // such a text is still an ordinary, harmless file name.
    return true;
}

// Only the part before the first dot counts, in any ASCII case: "nul.tar.gz" and "com1" match,
// while "COM10" has five characters and does not.
bool is_device_name(std::string_view segment) {
    std::string stem(segment.substr(0, segment.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// Component-wise: `inner` equals `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
    // "/x/cache2" against "/x/cache" fails at the third component, where comparing plain text
    // would have accepted it as a prefix.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

fs::path canonical_or_throw(const fs::path& path, std::string_view prefix) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) throw PathError(fmt::format("{}{}", prefix, os_error_text(ec)));
    return out;
}

void create_dirs_or_throw(const fs::path& path, std::string_view prefix) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw PathError(fmt::format("{}{}", prefix, os_error_text(ec)));
}

}  // namespace

// APPDATA wins even when empty or relative; data_dir_from then refuses it instead of falling back
// to the XDG directory.
std::optional<std::string> app_data_base() {
    if (auto appdata = env("APPDATA")) return appdata;
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

fs::path data_dir_from(const std::optional<std::string>& base) {
    if (!is_absolute_text(base)) throw PathError(std::string(data_dir_unavailable));
    return fs::path(*base) / app_folder;
}

// The change of type matters to callers: a handler for PathError, whose text is meant for the
// user, does not catch this logic_error.
fs::path validated_data_dir() {
    try {
        return data_dir_from(app_data_base());
    } catch (const PathError&) {
        throw std::logic_error("User data path must be validated at startup");
    }
}

fs::path database_path() { return validated_data_dir() / "qalo-desktop.db"; }

fs::path attachments_dir() { return validated_data_dir() / "attachments"; }

fs::path local_data_root() {
    // With Windows-style variables the Windows rule holds; a plain Linux session uses XDG.
    if (env("APPDATA")) {
        // A relative LOCALAPPDATA is passed over. APPDATA=/a alone gives /a/QaloDesktop/local, and
        // XDG_CACHE_HOME is not consulted.
        if (auto local = env("LOCALAPPDATA"); is_absolute_text(local)) return fs::path(*local) / app_folder;
        return validated_data_dir() / "local";
    }
    if (auto local = env("LOCALAPPDATA"); is_absolute_text(local)) return fs::path(*local) / app_folder;
    if (auto cache = xdg_dir("XDG_CACHE_HOME", ".cache")) return fs::path(*cache) / app_folder;
    return validated_data_dir() / "local";
}

fs::path cache_root() { return local_data_root() / "cache"; }

// Works on the text alone and returns it with forward slashes; doubled or trailing slashes are
// kept, so callers must cope with empty segments.
std::string validate_cache_relative_path(std::string_view text) {
    std::string path(text);
    // Has to come before the splitting: "..\x" would otherwise be one ordinary segment and get
    // past the test for "..".
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.empty() || is_blank(path) || path[0] == '/' || path.find(':') != std::string::npos) {
        throw PathError("缓存相对路径不能为空且不能是绝对路径");
    }
    std::vector<std::string_view> segments;
    for (std::string_view rest = path; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!segment.empty()) segments.push_back(segment);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // A pass of its own, ahead of the next one, because ".." also ends in a dot and would get the
    // message about ambiguous names instead.
    for (std::string_view segment : segments) {
        if (segment == "..") throw PathError("缓存相对路径包含非法穿越组件");
    }
    // The trailing-dot test also refuses ".", so a returned path holds neither "." nor "..".
    // Calling back() is defined because empty segments were dropped.
    for (std::string_view segment : segments) {
        if (segment.back() == ' ' || segment.back() == '.' || is_device_name(segment)) {
            throw PathError("缓存路径包含特殊设备名称或歧义组件");
        }
    }
    return path;
}

// Tests each growing prefix with lstat, the last component included: for /d/cache/f it looks at
// /d, /d/cache and /d/cache/f. A relative path has no root to skip, so its first component is
// tested as well.
void reject_reparse_points(const fs::path& path) {
    fs::path prefix;
    bool first = true;
    for (const fs::path& part : path) {
        prefix /= part;
        if (first) {  // the root alone is not examined
            first = false;
            if (path.has_root_path()) continue;
        }
        if (part.empty()) continue;
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) {
            // What does not exist cannot be a link, so paths still to be created pass. Writers
            // therefore check again after creating directories.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throw PathError("无法校验应用写入路径");
        }
        if (S_ISLNK(info.st_mode)) throw PathError("应用写入路径包含符号链接或目录联接，已阻止操作");
    }
}

// The entry must exist, since canonical fails otherwise. The link check comes first because
// canonical follows links and its result no longer shows them.
fs::path resolve_cache_path(std::string_view relative) {
    const std::string checked = validate_cache_relative_path(relative);
    const fs::path root = cache_root();
    const fs::path candidate = root / checked;
    reject_reparse_points(candidate);
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) throw PathError("缓存不存在");
    const fs::path canonical_candidate = fs::canonical(candidate, ec);
    if (ec) throw PathError("缓存文件不存在");
    if (!is_within(canonical_candidate, canonical_root)) throw PathError("缓存路径越界");
    return canonical_candidate;
}

// A missing root, or one refused with PathError, leaves root_ empty, and each look-up then answers
// none. A logic_error from an unusable data directory is not caught here and reaches the caller.
CheckedCacheRoot::CheckedCacheRoot() {
    try {
        const fs::path root = cache_root();
        reject_reparse_points(root);
        std::error_code ec;
        fs::path canonical = fs::canonical(root, ec);
        if (!ec) root_ = std::move(canonical);
    } catch (const PathError&) {
    }
}

std::optional<fs::path> CheckedCacheRoot::resolve(std::string_view relative) const {
    if (!root_) return std::nullopt;
    std::string checked;
    try {
        checked = validate_cache_relative_path(relative);
    } catch (const PathError&) {
        return std::nullopt;
    }
    // Without "..", "." or a link among the components, the entry lies below the
    // canonical root.
    std::string path = root_->string();
    // After the loop this describes the last component, which the trailing-separator test needs.
    // It is filled by then, as a checked path has at least one non-empty segment.
    struct stat info {};
    for (std::string_view rest = checked; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty()) continue;
        path += '/';
        path += segment;
        // A regular file in the middle of the path ends the walk too: lstat on anything below it
        // fails.
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
    }
    // A trailing separator names a directory, as for the kernel.
    if (checked.back() == '/' && !S_ISDIR(info.st_mode)) return std::nullopt;
    return fs::path(std::move(path));
}

bool CheckedCacheRoot::holds(std::string_view relative) const { return resolve(relative).has_value(); }

// Returns a path whose parent exists and is canonical; the file itself may be absent. Directories
// are created on the way, so a later refusal can leave them behind.
fs::path prepare_write_path(const fs::path& root, std::string_view relative) {
    const std::string checked = validate_cache_relative_path(relative);
    // Before anything is created, because create_directories would follow a link and make folders
    // elsewhere.
    reject_reparse_points(root / checked);
    create_dirs_or_throw(root, "无法创建 cache root: ");
    const fs::path canonical_root = canonical_or_throw(root, "cache root 不可解析: ");
    const fs::path target = canonical_root / checked;
    if (!target.has_parent_path()) throw PathError("缓存路径缺少父目录");
    create_dirs_or_throw(target.parent_path(), "无法创建缓存目录: ");
    // Components absent at the first check exist now and are examined for the first time.
    reject_reparse_points(target.parent_path());
    const fs::path parent = canonical_or_throw(target.parent_path(), "缓存父目录不可解析: ");
    if (!is_within(parent, canonical_root)) throw PathError("缓存路径越出 cache root");
    const fs::path name = target.filename();
    // "docs/" ends up here: its parent is the folder "docs" and no file name is left.
    if (name.empty()) throw PathError("缓存文件名为空");
    return parent / name;
}

fs::path cache_write_path(std::string_view relative) { return prepare_write_path(cache_root(), relative); }

fs::path write_cache_file(std::string_view relative, std::string_view bytes) {
    const fs::path target = cache_write_path(relative);
    if (!target.has_parent_path()) throw PathError("缓存目标缺少父目录");
    try {
        // The target was last examined before this call, so the link check is handed on as a
        // callback. A PathError it throws is no system_error and passes the handler below
        // unchanged.
        write_file_atomic(target, bytes, [&] { reject_reparse_points(target); });
    } catch (const std::system_error& e) {
        throw PathError(os_error_text(e.code()));
    }
    return target;
}

// Resolves the longest existing part and appends the rest as written: with /l a link to /data and
// "new" missing, /l/new/x becomes /data/new/x. Each step drops one component, so the recursion
// ends.
fs::path normalize_existing_path(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
    if (path.has_parent_path() && path.has_filename() && path.parent_path() != path) {
        return normalize_existing_path(path.parent_path()) / path.filename();
    }
    return path;
}

std::string comparable_path(const fs::path& path) {
    // Linux paths are case-sensitive and have one separator: compare exactly,
    // ignoring only trailing separators.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// `outer` must have no trailing slash except as "/" itself: "/a/" against "/a/b" would test the
// "b" and fail. comparable_path brings paths into this form.
bool is_component_prefix(std::string_view outer, std::string_view inner) {
    if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    if (inner.size() == outer.size() || outer == "/") return true;
    return inner[outer.size()] == '/';
}

// Overlap counts in both directions, a folder inside the application's directories or one around
// them. Both sides are resolved first, so a link leading there is recognised.
void validate_user_folder(const fs::path& folder) {
    const std::string chosen = comparable_path(normalize_existing_path(folder));
    for (const fs::path& protected_dir : {local_data_root(), validated_data_dir()}) {
        const std::string guarded = comparable_path(normalize_existing_path(protected_dir));
        if (is_component_prefix(chosen, guarded) || is_component_prefix(guarded, chosen)) {
            throw PathError(std::string(overlap_text));
        }
    }
}

bool may_write_into_folder(const fs::path& folder) {
    static constexpr std::string_view kSystemTrees[] = {"/bin",  "/boot", "/dev", "/etc", "/lib", "/lib32",
                                                        "/lib64", "/libx32", "/opt", "/proc", "/run", "/sbin",
                                                        "/srv",  "/sys",  "/usr", "/var"};
    static constexpr std::string_view kUserPlacesInThem[] = {"/var/tmp", "/run/media"};
    // Removes "." and ".." by text alone, so "/home/../etc" is compared as "/etc".
    const std::string text = folder.lexically_normal().string();
    if (!folder.is_absolute() || folder == folder.root_path()) return false;
    const auto within = [&](std::string_view tree) { return is_component_prefix(tree, text); };
    // Looked up first because these places lie inside listed trees: "/var/tmp/x" is let through to
    // the permission test, "/var/log" is not.
    const bool users_place = std::any_of(std::begin(kUserPlacesInThem), std::end(kUserPlacesInThem), within);
    if (!users_place && std::any_of(std::begin(kSystemTrees), std::end(kSystemTrees), within)) return false;
    // A group-shared or root-owned mount the user may write into serves as well as one of
    // their own; the kernel answers for this user (and for root, a read-only or immutable one).
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace qalo
