#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The rules every folder chosen for backups or sync must pass, and the Git-ignored
// private subfolder for a folder inside a Git work tree.
namespace qalo::backup {

inline constexpr const char* git_covered_code = "GIT_PRIVATE_FOLDER_REQUIRED";

// The canonical path as text, trailing separators dropped; lower-cased when `fold_case`.
std::string folder_compare_key(const std::filesystem::path& path, bool fold_case);

struct GitResult {
    int code = 0;
    std::string out;
};
// `git -c core.fsmonitor=false -C <folder> <args>`; BackupError(git-missing) when it
// cannot start or does not end within the limit.
GitResult run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The limit of one git call (30 s); tests shorten it to see a hung git end.
void set_git_time_limit(std::chrono::milliseconds limit);

// Who the folder is checked for: each speaks of its own folder in its refusals.
enum class FolderUse { backup, sync };

// BackupError with the refusal text. The folder must be absolute, an existing directory the
// user may write into outside the system's trees (may_write_into_folder), apart from the program's own
// places and not covered by a Git work tree unless ignored there.
void check_destination_folder(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                              FolderUse use = FolderUse::backup);
// The private subfolder's path; BackupError otherwise.
std::filesystem::path prepare_private_cloud_folder(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& folder);

}  // namespace qalo::backup
