/*
 * Reads a folder in one pass into records that carry a lower-cased key beside the visible data,
 * sorts them, then fills in each path while dropping the keys; a finished entry can be turned into
 * JSON.
 */
#include "storage/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "storage/paths.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace qalo {

std::vector<DirectoryEntry> list_directory(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) throw PathError(os_error_text(std::error_code(errno, std::generic_category())));
    // Belongs to `dir`: closedir closes it too, so it gets no close of its own.
    const int dir_fd = ::dirfd(dir);
    struct Sorted {
        DirectoryEntry entry;
        std::string sort_key;
    };
    std::vector<Sorted> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Linux enumeration carries only the type; times and sizes need one lstat each.
        struct stat info {};
        // A link yields its own metadata, so one to a folder has is_dir false and size 0 and sorts
        // among the files.
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string text = to_valid_utf8(name);
        std::string sort_key = lowercase(text);
        entries.push_back(Sorted{DirectoryEntry{std::move(text), {}, S_ISDIR(info.st_mode),
                                                info.st_mtim.tv_sec < 0 ? 0 : info.st_mtim.tv_sec,
                                                S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0},
                                 std::move(sort_key)});
    }
    ::closedir(dir);
    // Folder "z" comes before file "A.txt"; "a.txt" and "A.TXT" have equal keys and stay in the
    // order readdir gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const Sorted& a, const Sorted& b) {
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return a.sort_key < b.sort_key;
    });
    std::vector<DirectoryEntry> out;
    out.reserve(entries.size());
    for (Sorted& e : entries) {
        // The folder's own text may hold broken bytes too, so the joined path is repaired again.
        e.entry.path = to_valid_utf8((std::filesystem::path(folder) / e.entry.name).string());
        out.push_back(std::move(e.entry));
    }
    return out;
}

Json to_json(const DirectoryEntry& e) {
    return Json{{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}, {"modified", e.modified}, {"size", e.size}};
}

}  // namespace qalo
