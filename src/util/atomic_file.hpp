#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

namespace qalo {

// Writes the bytes to a temporary file beside the target, flushes it to disk and
// renames it over the target, so readers see the old or the complete new file.
// Throws std::system_error; no temporary file is left behind on failure.
// `before_rename` runs just before the rename and may throw to abandon the write.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const std::function<void()>& before_rename = {});

// The temporary name used for a target: ".<name>.partial-<uuid>" in the same folder.
std::filesystem::path partial_path_for(const std::filesystem::path& target);

// Flushes a folder's entries (a rename or a new file in it) to disk; best effort.
void sync_directory(const std::filesystem::path& dir);

}  // namespace qalo
