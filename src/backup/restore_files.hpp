#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/archive.hpp"
#include "backup/restore.hpp"

// File steps shared by the restore preview and its start-up apply.
namespace qalo::backup {

// The entry exists (links not followed).
bool entry_present(const std::filesystem::path& path);
// The whole file; BackupError("备份操作失败：…") otherwise.
std::string read_restore_file(const std::filesystem::path& path);
void remove_all_or_fail(const std::filesystem::path& path);
// Every staged file still has the size and digest of the manifest; BackupError(changed) otherwise.
void check_staged(const std::filesystem::path& incoming, const Manifest& manifest, const char* changed);
// "ready-<uuid>": the staging folder of one apply attempt.
bool is_attempt_staging(std::string_view name);
// The staged copies of a work directory (incoming, source.qalobackup, ready-<uuid>);
// `previous` and `failed-<item>` stay, and a work directory with nothing else goes.
void remove_staged_copies(const std::filesystem::path& work);
// The work directory's `previous` holds something: data moved aside, never swept.
bool holds_previous_data(const std::filesystem::path& work);
// Work directories of the data directory (`.restore-<uuid>`), each once.
template <typename F>
void for_each_restore_work_dir(const std::filesystem::path& data_dir, F&& visit);

// Where start-up keeps a journal it could not use, and the note of a refused restore.
std::filesystem::path rejected_journal_path(const std::filesystem::path& data_dir);

template <typename F>
void for_each_restore_work_dir(const std::filesystem::path& data_dir, F&& visit) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".restore-") || !canonical_uuid(name.substr(9))) continue;
        std::error_code type_ec;
        if (!std::filesystem::is_directory(entry.symlink_status(type_ec))) continue;
        visit(entry.path());
    }
}

}  // namespace qalo::backup
