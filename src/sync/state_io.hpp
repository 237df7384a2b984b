#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/temp_file.hpp"

namespace qalo {

// The file primitives the export and the import share.

// SyncError(SYNC_STATE_UNSAFE) when a link or reparse point lies on the path.
void check_path(const std::filesystem::path& path);

// Reads at most `limit` + 1 bytes; the caller tells "too large" by the size.
std::string read_capped(const std::filesystem::path& path, std::uint64_t limit, std::string_view open_code,
                        std::string_view open_message = {});

// The chunks a state file lists; none when it does not read as one. The writer puts "records"
// before "chunks", so a file whose records are not empty lists none and is read no further.
std::optional<std::vector<std::string>> listed_chunks(const std::filesystem::path& file);

// The bytes written whole in the folder, not yet durable or visible: unnamed where the file
// system allows (a drive client never sees them), else under the temporary name.
TempFile write_temp_file(const std::filesystem::path& folder, const std::string& temp_name,
                         const std::filesystem::path& target, std::string_view bytes);
// Starts the bytes on their way to disk and closes the file, without waiting for them.
void start_writeback(TempFile& file);
void make_durable(TempFile& file);
// Durable first, then under its name: a reader never meets a file cut short.
void complete_file(TempFile& file, std::string_view rename_code);
// Writes the bytes under a temporary name in the folder and renames them into place.
void publish(const std::filesystem::path& folder, const std::string& temp_name, const std::filesystem::path& target,
             std::string_view bytes, std::string_view rename_code);

// Own state files, oldest first.
std::vector<std::filesystem::path> list_state_files(const std::filesystem::path& folder);

}  // namespace qalo
