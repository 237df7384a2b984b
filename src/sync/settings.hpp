#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

class Connection;

// This device's sync settings (`sync-settings.json`).
struct SyncConfig {
    std::string directory;
    bool enabled = true;
    std::uint32_t interval_minutes = 180;
    std::string device_id;
    std::string dataset_id;
    std::string generation;
    bool ai_primary = true;

    bool connected() const { return !directory.empty() && !dataset_id.empty() && !generation.empty(); }
};

// The outcome of the last run or connection (`sync-state.json`).
struct SyncState {
    std::string phase;
    std::int64_t last_attempt = 0;
    std::int64_t last_success = 0;
    std::string last_error;
    Json last_failure;  // {code, params, text} of a failed run's `last_error`; null otherwise
    std::uint64_t last_uploaded = 0;
    std::uint64_t last_applied = 0;
    std::uint64_t conflicts = 0;
};

// The dataset's identity in the folder (`QaloDesktop.sync/qalo-workspace.json`).
struct WorkspaceManifest {
    std::string application = "QaloDesktop";
    std::uint32_t format_version = 2;
    std::string dataset_id;
    std::string generation;
    std::int64_t created_at = 0;
    std::string ai_primary_device;
};

inline constexpr std::uint32_t min_sync_interval = 5;
inline constexpr std::uint32_t max_sync_interval = 10080;
inline constexpr std::uint64_t manifest_size_limit = 65536;

Json to_json(const SyncConfig& config);
Json to_json(const SyncState& state);
Json to_json(const WorkspaceManifest& manifest);

// Throws JsonReadError; the manifest reader is strict, the other two fill defaults.
WorkspaceManifest parse_workspace_manifest(std::string_view bytes);

// 1 to 100 ASCII letters, digits, "-" or "_".
bool is_valid_sync_id(std::string_view text);

std::filesystem::path sync_settings_path(const std::filesystem::path& data_dir);
std::filesystem::path sync_state_path(const std::filesystem::path& data_dir);

SyncState read_sync_state(const std::filesystem::path& data_dir);
SyncConfig read_sync_config(const std::filesystem::path& data_dir);
void validate_sync_config(const SyncConfig& config);
void write_sync_state(const std::filesystem::path& path, const SyncState& state);
void write_sync_config(const std::filesystem::path& path, const SyncConfig& config);
void write_workspace_manifest(const std::filesystem::path& sync_root, const WorkspaceManifest& manifest);

// The settings file has several writers (the schedule, a run's AI-primary copy, the
// AI-primary claim, a connection); each reads, changes its own fields and writes under
// this mutex, so none undoes another's change.
class SyncSettingsStore {
public:
    explicit SyncSettingsStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    const std::filesystem::path& data_dir() const { return data_dir_; }
    SyncConfig read() const { return read_sync_config(data_dir_); }

    // Reads, lets `change` edit the record, validates and writes; returns what was written.
    template <typename Change>
    SyncConfig update(Change&& change) {
        std::lock_guard lock(mutex_);
        SyncConfig config = read_sync_config(data_dir_);
        change(config);
        validate_sync_config(config);
        write_sync_config(sync_settings_path(data_dir_), config);
        return config;
    }

    SyncConfig save_schedule(bool enabled, std::uint32_t interval_minutes);

private:
    std::filesystem::path data_dir_;
    std::mutex mutex_;
};

// Phase "failed" with the first 1000 characters of the message; never fails.
void record_sync_failure(const std::filesystem::path& data_dir, std::string_view message, std::int64_t now,
                         const Json& failure = nullptr);

// The identity into sync_local_state, and this device into sync_devices.
void register_sync_device(Connection& connection, const SyncConfig& config);

// Empties the local data before the device adopts a folder's; inside the caller's
// BEGIN IMMEDIATE transaction.
void reset_local_sync_data(Connection& connection);

}  // namespace qalo
