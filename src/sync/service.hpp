#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync/blobs.hpp"
#include "sync/import.hpp"
#include "sync/registry.hpp"
#include "sync/settings.hpp"
#include "sync/state_files.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/service.hpp"

namespace qalo {

enum class ConnectMode { initialize_from_local, use_folder, replace_with_local, join_existing };

// None for any text but the four modes.
std::optional<ConnectMode> connect_mode_from(std::string_view text);

struct SyncConnectResult {
    std::string phase = "connected";
    std::string dataset_id;
    std::string generation;
    SyncRunSummary summary;
};

Json to_json(const SyncRunSummary& summary);
Json to_json(const SyncConnectResult& result);

struct SyncStatus {
    SyncConfig config;
    SyncState state;
    bool running = false;
};
Json to_json(const SyncStatus& status);

inline constexpr std::size_t kept_recovery_archives = 3;

// A run is due when none was ever attempted, or an interval has passed since the last
// attempt; a clock set back before it waits until it passes again.
bool sync_due(const SyncConfig& config, const SyncState& state, std::int64_t now);

// Folder sync of one data directory: its settings, its running flag, runs, connections
// and the scheduled tick. The two-device tests run two side by side.
class SyncService {
public:
    SyncService(std::filesystem::path data_dir, Clock& clock, const SyncEnvironment& env = system_sync_environment());

    const std::filesystem::path& data_dir() const { return settings_.data_dir(); }
    bool running() const { return running_.load(); }

    SyncStatus status();
    SyncConfig save_schedule(bool enabled, std::uint32_t interval_minutes);
    SyncConfig make_ai_primary();
    bool is_ai_primary_device();

    SyncRunSummary run_sync();
    SyncConnectResult connect_folder(const std::filesystem::path& folder, ConnectMode mode);

    // One scheduled check: runs a sync when one is due; never throws.
    void tick();

private:
    class Claim;
    SyncRunSummary run_giving_way();
    static constexpr int run_attempts = 2;
    SyncRunSummary run_claimed();
    SyncConnectResult connect_claimed(const std::filesystem::path& folder, ConnectMode mode);
    SyncRunSummary replace_local_with_folder(Connection& connection, const std::string& owner,
                                             const SyncConfig& next, const std::filesystem::path& sync_root);
    void write_recovery_archive(const std::string& owner);
    std::int64_t now() const;

    SyncSettingsStore settings_;
    Clock& clock_;
    const SyncEnvironment& env_;
    std::atomic<bool> running_{false};
    BlobDigestMemo memo_;  // used under the running flag only
};

// The service of each data directory, made on first use and kept while the slot lives.
class SyncServiceSlot {
public:
    SyncService& for_data_dir(const std::filesystem::path& data_dir);

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, std::unique_ptr<SyncService>> services_;
    SystemClock clock_;
};

// Every 30 seconds one tick of the service that `service` names at that moment.
class SyncLoop : public Service {
public:
    explicit SyncLoop(std::function<SyncService&()> service,
                      std::chrono::milliseconds period = std::chrono::seconds(30))
        : service_(std::move(service)), period_(period) {}

    std::string_view name() const override { return "sync"; }
    void run(std::stop_token stop) override;

private:
    std::function<SyncService&()> service_;
    std::chrono::milliseconds period_;
};

}  // namespace qalo
