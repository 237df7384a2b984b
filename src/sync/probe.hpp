#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "sync/settings.hpp"

namespace qalo {

enum class FolderKind { empty, unrelated, existing, incomplete };

std::string_view folder_kind_text(FolderKind kind);

struct FolderProbe {
    FolderKind kind = FolderKind::empty;
    std::uint64_t entries = 0;              // unrelated
    std::filesystem::path sync_root;        // existing, incomplete
    WorkspaceManifest manifest;             // existing
};

inline constexpr std::string_view sync_root_name = "QaloDesktop.sync";
inline constexpr std::string_view manifest_name = "qalo-workspace.json";

// Classifies a chosen folder without changing anything in it; SyncError when it is
// unsafe or its manifest cannot be trusted.
FolderProbe probe_folder(const std::filesystem::path& folder);

Json to_json(const FolderProbe& probe);

}  // namespace qalo
