#include "storage/cache_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qalo {
namespace {

// Below this many look-ups in one folder, listing it would cost more than it saves.
constexpr std::size_t lookups_before_listing = 64;

}  // namespace

bool CacheEntryListing::holds(std::string_view relative) {
    const auto slash = relative.rfind('/');
    // Only plain "folder/name" paths are answered from a listing.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == relative.size() ||
        relative.find("//") != std::string_view::npos || relative.find('\\') != std::string_view::npos) {
        return root_.holds(relative);
    }
    const std::string_view folder = relative.substr(0, slash);
    auto found = folders_.find(folder);
    if (found == folders_.end()) found = folders_.emplace(std::string(folder), Folder{}).first;
    Folder& entry = found->second;
    if (!entry.listed && ++entry.asked > lookups_before_listing) list(found->first, entry);
    // The listed folder was resolved and its names checked, as the whole path would be.
    if (entry.names.contains(relative.substr(slash + 1))) return true;
    return root_.holds(relative);
}

void CacheEntryListing::list(const std::string& folder, Folder& into) const {
    into.listed = true;
    const auto path = root_.resolve(folder);
    if (!path) return;
    const int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool link = entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            link = ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode);
        }
        if (link) continue;
        try {
            validate_cache_relative_path(name);
        } catch (const PathError&) {
            continue;
        }
        into.names.emplace(name);
    }
    ::closedir(dir);
}

}  // namespace qalo
