#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "util/json.hpp"

// The backup settings and state files of the data directory, and the busy lock that
// keeps backup runs, settings saves and restore preparation apart.
namespace qalo::backup {

struct Config {
    std::string directory;
    bool enabled = false;
    std::uint32_t interval_minutes = 1440;
    std::uint64_t keep_count = 7;
    std::string owner;
};

struct State {
    std::int64_t last_attempt = 0;
    std::int64_t last_success = 0;
    std::string last_file;
    std::string error;
    std::string warning;
    std::vector<std::string> files;  // oldest first
    Json failure;  // {code, params, text} of `error`; null when there is none or it predates codes
};

std::filesystem::path config_path(const std::filesystem::path& data_dir);
std::filesystem::path state_path(const std::filesystem::path& data_dir);
std::filesystem::path restore_pending_path(const std::filesystem::path& data_dir);

Json config_json(const Config& config);
Json state_json(const State& state);

// Absent files read as the defaults (a fresh owner each time); BackupError otherwise.
Config read_backup_config(const std::filesystem::path& data_dir);
State read_backup_state(const std::filesystem::path& data_dir);

// Compact JSON through a temporary file and a rename; BackupError on failure.
void write_json_atomic(const std::filesystem::path& target, const Json& record);

// Nobody waits for it: a contender tries once and gives up.
class BusyLock {
public:
    class Hold {
    public:
        explicit Hold(BusyLock& owner) : owner_(&owner) {}
        Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();
        void set_running() { owner_->running_ = true; }

    private:
        BusyLock* owner_;
    };

    // BackupError(refusal) when another holds it.
    Hold take(const char* refusal);
    bool running() const { return running_; }

private:
    std::atomic<bool> held_{false};  // a flag, not a mutex: a hold may end on another thread
    std::atomic<bool> running_{false};
};

inline constexpr const char* busy_text = "已有备份或恢复操作正在执行";
inline constexpr const char* busy_settings_text = "正在备份或准备恢复，请稍后再修改设置";

BusyLock& backup_busy();

// Held for each read-modify-write of backup-state.json, never across other work.
std::mutex& state_file_mutex();

}  // namespace qalo::backup
