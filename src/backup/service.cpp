/*
 * Carries out backup runs, prunes old archives, saves the settings and drives the automatic loop.
 * A run holds the busy lock throughout, records its attempt in the state file, writes the archive,
 * records the success and then applies retention. One State object passes through these steps, and
 * the state file is rewritten after the main ones, so a run that breaks off still leaves a usable
 * record. The loop's pass reads settings and state, decides whether a backup is due, calls the
 * same run, and records a failure the run did not record itself.
 */
#include "backup/service.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "backup/archive.hpp"
#include "backup/destination.hpp"
#include "backup/writer.hpp"
#include "util/failure_json.hpp"
#include "util/ids.hpp"
#include <fmt/format.h>

#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace qalo::backup {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return to_valid_utf8(path.string()); }

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

constexpr std::size_t kListedArchives = 1000;
constexpr std::size_t kNamedSkips = 10;

// Names at most ten entries and then gives the total, not the remainder: with 12 skipped, ten
// names are followed by the number 12.
std::string skipped_text(const std::vector<std::string>& skipped) {
    std::string names;
    for (std::size_t i = 0; i < skipped.size() && i < kNamedSkips; ++i) {
        if (i > 0) names += "、";
        names += to_valid_utf8(skipped[i]);
    }
    if (skipped.size() > kNamedSkips) names += fmt::format(" 等 {} 份", skipped.size());
    return "新备份已完成，以下资料的存储名称无效，未放入备份：" + names;
}

// Archives deleted by hand stay listed; past the bound the oldest of them go.
void forget_vanished_archives(State& state) {
    // Stops as soon as the list is back at the bound, so with 1002 entries at most two go. Entries
    // whose files exist are kept, so the list can stay above the bound.
    for (auto it = state.files.begin(); state.files.size() > kListedArchives && it != state.files.end();) {
        std::error_code ec;
        if (*it != state.last_file && !fs::exists(*it, ec)) {
            it = state.files.erase(it);
        } else {
            ++it;
        }
    }
}

// The run's failure as the status shows it: its text, and its code for the page.
void record_failure(State& state, const BackupError& error) {
    state.error = error.what();
    state.failure = failure_json(error);
}

}  // namespace

fs::path run_backup(const fs::path& data_dir, Clock& clock) {
    // The hold lasts until the function returns or throws, so retention and the last state write
    // are covered too.
    BusyLock::Hold hold = backup_busy().take(busy_text);
    const Config config = read_backup_config(data_dir);
    if (config.directory.empty()) throw BackupError("请先选择备份文件夹");
    check_destination_folder(data_dir, config.directory);
    std::error_code ec;
    if (fs::exists(restore_pending_path(data_dir), ec)) throw BackupError("请先完成待执行恢复");
    // Set after the checks above, because tick() uses this flag to tell a run that records its own
    // outcome from a holder that merely got in the way.
    hold.set_running();

    State state;
    {
        // The attempt goes to disk before the long work starts. If the process dies midway,
        // last_attempt still counts for the next due check. The mutex is released before the
        // archive is built.
        const std::lock_guard record(state_file_mutex());
        state = read_backup_state(data_dir);
        state.last_attempt = clock.now();
        state.error.clear();
        // A null failure is left out by state_json, so the previous run's failure disappears from
        // the file.
        state.failure = nullptr;
        state.warning.clear();
        write_json_atomic(state_path(data_dir), state_json(state));
    }

    std::optional<fs::path> archive;
    // The error is kept rather than passed straight on, so that the state can be written before it
    // is thrown again at the end.
    std::optional<BackupError> failure;
    try {
        BackupArchive written = create_backup_archive(data_dir, config.directory, config.owner);
        archive = std::move(written.path);
        if (!written.skipped.empty()) state.warning = skipped_text(written.skipped);
    } catch (const BackupError& error) {
        failure = error;
    }
    if (archive) {
        // Saved before retention begins, so the new archive is already listed if the clean-up is
        // cut short.
        state.last_success = clock.now();
        state.last_file = path_text(*archive);
        state.files.push_back(state.last_file);
        {
            const std::lock_guard record(state_file_mutex());
            write_json_atomic(state_path(data_dir), state_json(state));
        }
        // The backup has succeeded by now, so a retention error becomes a warning, added after any
        // warning about skipped material.
        try {
            apply_retention(data_dir, config, state);
        } catch (const BackupError& error) {
            const std::string retention = std::string("新备份已完成，旧备份清理暂未完成：") + error.what();
            state.warning = state.warning.empty() ? retention : state.warning + "；" + retention;
        }
        forget_vanished_archives(state);
    } else {
        record_failure(state, *failure);
    }
    {
        const std::lock_guard record(state_file_mutex());
        write_json_atomic(state_path(data_dir), state_json(state));
    }
    if (!archive) throw *failure;
    return *archive;
}

// Considers just the archives listed in the state that lie in the configured folder and carry this
// owner; other files in the folder are left alone. An exception ends the pass, but entries already
// erased from `state.files` stay erased, since the caller's object is edited directly.
void apply_retention(const fs::path& data_dir, const Config& config, State& state) {
    // Byte for byte: two folders that differ only in letter case are two folders here.
    const std::string folder = folder_compare_key(config.directory, false);
    std::vector<std::string> candidates;
    for (const std::string& file : state.files) {
        const fs::path path(file);
        if (!path.has_parent_path() || folder_compare_key(path.parent_path(), false) != folder) continue;
        const std::string name = path.filename().string();
        if (!name.starts_with("qalo-backup-") || !name.ends_with(".qalobackup")) continue;
        // An archive whose manifest cannot be read is neither counted towards keep_count nor
        // deleted.
        try {
            if (read_backup_manifest(path).owner != config.owner) continue;
        } catch (const BackupError&) {
            continue;
        }
        candidates.push_back(file);
    }
    // Moves the latest archive to the end and keeps the order of the rest. Deletion starts at the
    // front and keep_count is at least 1, so the latest archive survives even if the list is out
    // of order.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const std::string& file) { return file != state.last_file; });
    // The comparison prevents unsigned wrap-around: 9 candidates with 7 to keep give 2, while 5
    // with 7 give 0.
    const std::size_t excess = candidates.size() > config.keep_count ? candidates.size() - config.keep_count : 0;
    for (std::size_t i = 0; i < excess; ++i) {
        const fs::path archive(candidates[i]);
        const fs::path scratch = data_dir / (".retention-" + new_uuid_v4());
        // Extraction comes before removal: if it throws, the archive is still on disk and still
        // listed.
        extract_backup_archive(archive, scratch, Extraction::proof);
        std::error_code ec;
        fs::remove_all(scratch, ec);
        if (ec) fail_operation(os_error_text(ec));
        fs::remove(archive, ec);
        if (ec) fail_operation(os_error_text(ec));
        std::erase_if(state.files, [&](const std::string& file) { return same_path(file, archive); });
    }
}

Config save_backup_config(const fs::path& data_dir, const std::string& directory, bool enabled,
                          std::uint32_t interval_minutes, std::uint64_t keep_count) {
    BusyLock::Hold hold = backup_busy().take(busy_settings_text);
    if (interval_minutes < 30 || interval_minutes > 10080 || keep_count < 1 || keep_count > 100) {
        throw BackupError("备份间隔为 30–10080 分钟，保留数量为 1–100 份");
    }
    if (!directory.empty()) {
        check_destination_folder(data_dir, directory);
    } else if (enabled) {
        throw BackupError("请先选择备份文件夹");
    }
    // Reading first carries the owner over. With no settings file yet, the read makes up a new
    // owner and the write below makes it permanent; retention later matches archives against it.
    Config config = read_backup_config(data_dir);
    config.directory = directory;
    config.enabled = enabled;
    config.interval_minutes = interval_minutes;
    config.keep_count = keep_count;
    write_json_atomic(config_path(data_dir), config_json(config));
    return config;
}

void BackupService::run(std::stop_token stop) {
    // The wait comes first, so the first pass runs one period after the start. An exception from a
    // pass is logged and the loop goes on.
    while (!wait_or_stop(stop, period_)) {
        try {
            tick();
        } catch (const std::exception& error) {
            log_line(fmt::format("[backup] pass ended abnormally: {}", error.what()));
        }
    }
}

void BackupService::tick() {
    const fs::path data_dir = data_dir_();
    if (before_pass) {
        try {
            before_pass(data_dir);
        } catch (const std::exception&) {
        }
    }
    Config config;
    State state;
    try {
        config = read_backup_config(data_dir);
        state = read_backup_state(data_dir);
    } catch (const BackupError&) {
        return;  // the status command shows why
    }
    if (!config.enabled || config.directory.empty()) return;
    // Measured from the last attempt, not the last success, so a failing backup also waits a full
    // interval. With 30 minutes and an attempt at 1000, the next is due at 2800.
    if (clock_.now() - state.last_attempt < static_cast<std::int64_t>(config.interval_minutes) * 60) return;
    try {
        run_backup(data_dir, clock_);
    } catch (const BackupError& error) {
        // Not under the busy lock: its holder may be what made the run fail, and the next
        // pass would only fail again. A run that has recorded an attempt since, or is
        // running now, keeps its own state.
        try {
            const std::lock_guard record(state_file_mutex());
            if (backup_busy().running()) return;
            // If the state can no longer be read, `latest` keeps last_attempt 0. Unless the
            // earlier value was also 0, the comparison below then returns without overwriting the
            // file.
            State latest;
            try {
                latest = read_backup_state(data_dir);
            } catch (const BackupError&) {
            }
            if (latest.last_attempt != state.last_attempt) return;
            latest.last_attempt = clock_.now();
            record_failure(latest, error);
            write_json_atomic(state_path(data_dir), state_json(latest));
        } catch (const BackupError&) {
        }
    }
}

}  // namespace qalo::backup
