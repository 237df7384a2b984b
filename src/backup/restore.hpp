#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.hpp"
#include "util/json.hpp"

// Restore: a verified private copy of an archive (the preview), the typed confirmation
// that records it as pending, and the swap applied at the next start before the
// database opens, with a rollback to the previous data.
namespace qalo::backup {

struct Journal {
    std::string token;
    std::string phase;                   // prepared, applying, completed, rolled_back
    std::vector<std::string> originals;  // data-directory items moved to previous/
};

Json journal_json(const Journal& journal);
Journal parse_journal(std::string_view text);  // BackupError on anything loose

// A UUID in any standard text form, written back lower-case and hyphenated; none otherwise.
std::optional<std::string> canonical_uuid(std::string_view text);
std::filesystem::path restore_work_dir(const std::filesystem::path& data_dir, std::string_view token);

// The archive's schema must be exactly what our migrations make for its version.
void check_backup_schema(const std::filesystem::path& database, std::int64_t version);

std::string prepare_restore_preview(const std::filesystem::path& data_dir, const std::filesystem::path& archive);
void confirm_restore(const std::filesystem::path& data_dir, const std::string& token, std::string_view phrase);
void discard_restore_preview(const std::filesystem::path& data_dir, const std::string& token);
// Withdraws a pending restore that has not begun to change the data directory, and
// forgets the note of one that start-up refused or set aside; their staged copies go.
void cancel_pending_restore(const std::filesystem::path& data_dir);

// What start-up did with a pending restore.
struct ApplyOutcome {
    bool applied = false;
    std::string error;  // a refused restore; the current data stays and the program starts
};
// BackupError only when the data directory may be half-swapped and must not be opened; the
// note for the backup section says so too. A journal that cannot be used where nothing
// can have been moved is set aside, and the program starts on the current data.
ApplyOutcome apply_pending_restore(const std::filesystem::path& data_dir);
void retry_restore_cleanup(const std::filesystem::path& data_dir);
// Work folders of backup runs and retention that a killed process left (start-up only:
// nothing else runs in the data directory then).
void sweep_stale_work_folders(const std::filesystem::path& data_dir);

// Starts this program again with "--restore-wait-pid=<our pid>" (and our --headless or
// --background), on our own output; the caller then quits.
void relaunch_for_restore(const std::filesystem::path& data_dir);

std::filesystem::path restore_failure_path(const std::filesystem::path& data_dir);

}  // namespace qalo::backup
