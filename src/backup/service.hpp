#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backup/settings.hpp"
#include "util/clock.hpp"
#include "util/service.hpp"

// Backup runs, settings saves, retention and the background loop.
namespace qalo::backup {

// The new archive's path; BackupError otherwise. Records the attempt in the state file
// once past its preliminary checks.
std::filesystem::path run_backup(const std::filesystem::path& data_dir, Clock& clock);

Config save_backup_config(const std::filesystem::path& data_dir, const std::string& directory, bool enabled,
                          std::uint32_t interval_minutes, std::uint64_t keep_count);

// Deletes this installation's oldest verified archives beyond keep_count; edits `state.files`.
void apply_retention(const std::filesystem::path& data_dir, const Config& config, State& state);

// Every 30 seconds one pass: a due automatic backup, failures recorded in the state.
class BackupService : public Service {
public:
    BackupService(Clock& clock, std::function<std::filesystem::path()> data_dir,
                  std::chrono::milliseconds period = std::chrono::seconds(30))
        : clock_(clock), data_dir_(std::move(data_dir)), period_(period) {}

    std::string_view name() const override { return "backup"; }
    void run(std::stop_token stop) override;
    void tick();

    // Runs before each pass's due check (the restore clean-up retry).
    std::function<void(const std::filesystem::path&)> before_pass;

private:
    Clock& clock_;
    std::function<std::filesystem::path()> data_dir_;
    std::chrono::milliseconds period_;
};

}  // namespace qalo::backup
