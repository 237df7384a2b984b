#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Writing a verified backup archive from the live data directory into a destination.
namespace qalo::backup {

// Called as each phase of a run begins; tests stop the process there.
using PhaseHook = std::function<void(std::string_view phase)>;

struct BackupArchive {
    std::filesystem::path path;
    // The file names of the materials left out because their blob's stored name breaks
    // the blob-name rule; their rows are not in the archived database either.
    std::vector<std::string> skipped;
};

// The finished archive; BackupError with the one text otherwise. The destination is
// not checked here.
BackupArchive create_backup_archive(const std::filesystem::path& data_dir, const std::filesystem::path& dest,
                                            const std::string& owner, const PhaseHook& phase = {});

// Empties the device-local WeChat tables of a database no one else has open, and
// leaves it in rollback-journal mode with no free page holding their rows. True when that
// took a rewrite of the whole file.
bool scrub_backup_database(const std::filesystem::path& database);

}  // namespace qalo::backup
