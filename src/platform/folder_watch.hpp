#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qalo {

// A running folder watch; destroying it stops the watching (joins its thread).
class FolderWatchHandle {
public:
    virtual ~FolderWatchHandle() = default;
};

enum class FolderChangeKind { created, removed, renamed, modified, other };

struct FolderWatchEvent {
    std::optional<std::string> error;          // set for an error event (e.g. queue overflow), kind/paths unused
    FolderChangeKind kind = FolderChangeKind::other;
    std::vector<std::filesystem::path> paths;  // absolute, under the watched root; a paired rename: {old, new}
};

using FolderWatchCallback = std::function<void(const FolderWatchEvent&)>;

// Watches `root` and everything below it (links to directories found inside are not
// followed). The callback runs on the watch's own thread, one event at a time, in
// order, and never after the handle is destroyed; it must not destroy the handle.
// Throws std::system_error (with the OS text) when the root cannot be watched.
std::unique_ptr<FolderWatchHandle> start_folder_watch(const std::filesystem::path& root, FolderWatchCallback callback);

}  // namespace qalo
