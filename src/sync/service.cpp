#include "sync/service.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "backup/destination.hpp"
#include "backup/writer.hpp"
#include "db/connection.hpp"
#include "materials/store_lock.hpp"
#include "storage/paths.hpp"
#include "sync/probe.hpp"
#include "sync/export.hpp"
#include "sync/state_files.hpp"
#include "sync/sync_error.hpp"
#include "sync/unfinished_connect.hpp"
#include "util/failure_json.hpp"
#include "util/log.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotConnected = "请先连接同步文件夹";

void check_folder(const fs::path& data_dir, const fs::path& folder) {
    try {
        reject_reparse_points(folder);
        backup::check_destination_folder(data_dir, folder, backup::FolderUse::sync);
    } catch (const PathError& refusal) {
        throw SyncError(sync_code::directory_unsafe, refusal.what());
    } catch (const backup::BackupError& refusal) {
        throw SyncError(sync_code::directory_unsafe, refusal.what());
    }
}

Connection open_sync_database(const fs::path& data_dir, const SyncEnvironment& env) {
    try {
        Connection connection = open_database(data_dir / "qalo-desktop.db");
        connection.set_busy_timeout_ms(static_cast<int>(env.busy_timeout.count()));
        return connection;
    } catch (const std::exception& error) {
        throw SyncError(sync_code::db_open, sync_db_text(error));
    }
}

fs::path generation_folder(const fs::path& sync_root, std::string_view generation) {
    return sync_root / "generations" / std::string(generation);
}

constexpr std::string_view kFolderUnavailable = "同步目录当前不可用或尚未完整到达";

// The folder a run started on still holds its manifest: one renamed away or unmounted
// meanwhile fails the run instead of reading as "nothing new".
void require_manifest(const fs::path& sync_root) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(sync_root / manifest_name, ec))) {
        throw_sync(sync_code::folder_unavailable, kFolderUnavailable);
    }
}

// Whatever a step in the folder fails with, a folder lost meanwhile is named as such.
template <typename F>
void naming_a_lost_folder(const fs::path& sync_root, F&& step) {
    try {
        step();
    } catch (const SyncError&) {
        require_manifest(sync_root);
        throw;
    }
    require_manifest(sync_root);
}

std::int64_t data_version(Connection& connection) {
    return sync_db(sync_code::db_read, [&] { return connection.query_int("PRAGMA data_version").value_or(0); });
}

// Blob files change under the material store lock; a failure is carried past the hold,
// since unwinding through it would mark the store broken.
template <typename F>
void with_material_store(F&& work) {
    std::exception_ptr failure;
    {
        auto hold = materials::material_store_lock().acquire();
        if (!hold) throw_sync(sync_code::blob_write, "资料库暂不可用，请重启应用后再同步");
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void write_run_started(const fs::path& data_dir, std::int64_t now) {
    SyncState state = read_sync_state(data_dir);
    state.phase = "running";
    state.last_attempt = now;
    state.last_error.clear();
    state.last_failure = nullptr;
    write_sync_state(sync_state_path(data_dir), state);
}

void write_run_finished(const fs::path& data_dir, const SyncRunSummary& summary, std::int64_t now) {
    SyncState done = read_sync_state(data_dir);
    done.phase = "idle";
    done.last_attempt = done.last_success = now;
    // Files set aside and blobs skipped are named, though the rest went through.
    done.last_error = set_aside_text(summary);
    done.last_failure = nullptr;
    done.last_uploaded = 1;
    done.last_applied = summary.applied;
    done.conflicts = summary.conflicts;
    write_sync_state(sync_state_path(data_dir), done);
}

// The database is still registered under the identity the settings name.
void require_local_baseline(Connection& connection, const SyncConfig& config) {
    const LocalBaseline baseline = read_local_baseline(connection);
    if (baseline.device_id != config.device_id || baseline.dataset_id != config.dataset_id ||
        baseline.generation != config.generation) {
        throw_sync(sync_code::local_baseline_changed,
                   "本机数据库与同步设置的基线不一致，可能曾中断切换或恢复。已停止同步，请重新检查并确认数据方向");
    }
}

constexpr std::string_view kCopiedDataFolder = "本机数据目录是从另一台电脑复制而来，已为本机换用新的同步身份";

// The copy keeps the dataset and its rows but speaks as a device of its own from now on; the
// device it was copied from stays the AI-primary one if it was.
SyncConfig take_fresh_identity(Connection& connection, SyncSettingsStore& settings, const SyncConfig& config,
                               const std::string& device_id) {
    SyncConfig next = config;
    next.device_id = device_id;
    next.ai_primary = false;
    register_sync_device(connection, next);
    save_export_mark(connection, {});
    settings.update([&](SyncConfig& latest) {
        latest.device_id = next.device_id;
        latest.ai_primary = false;
    });
    return next;
}

// What a connection in one mode makes of the folder it found; a folder that does not fit the
// mode is refused here, before anything changes.
struct ConnectPlan {
    bool new_manifest = false;  // this device writes the folder's manifest
    UnfinishedConnect unfinished = UnfinishedConnect::none;
    bool fresh_ids = false;  // a new dataset or generation, not one found in the folder
};

ConnectPlan plan_connect(const FolderProbe& probe, Connection& connection, const SyncConfig& current,
                         ConnectMode mode) {
    ConnectPlan plan;
    plan.new_manifest = mode == ConnectMode::initialize_from_local || mode == ConnectMode::replace_with_local;
    // A connection of this device's that a crash cut short is taken over (its manifest is in
    // place) or made afresh (only its own files arrived); any other folder as the mode says.
    plan.unfinished = plan.new_manifest ? find_unfinished_connect(probe, read_local_baseline(connection),
                                                                  current.device_id, current.generation)
                                        : UnfinishedConnect::none;
    const bool taken_over = plan.unfinished == UnfinishedConnect::published;
    const bool fresh_folder = probe.kind == FolderKind::empty || probe.kind == FolderKind::unrelated ||
                              plan.unfinished == UnfinishedConnect::half_made;
    const bool fits = taken_over || (mode == ConnectMode::initialize_from_local ? fresh_folder
                                                                                : probe.kind == FolderKind::existing);
    if (!fits) {
        if (probe.kind == FolderKind::incomplete) {
            throw_sync(sync_code::folder_incomplete, "同步目录尚未完整到达或已经损坏，请等待云盘完成后重试");
        }
        throw_sync(sync_code::direction_required, "当前文件夹状态与选择的数据方向不一致，请重新检查");
    }
    plan.fresh_ids = plan.new_manifest && !taken_over;
    return plan;
}

SyncConfig connected_config(const SyncConfig& current, const fs::path& folder, const SyncConnectResult& result,
                            const std::string& primary_device) {
    SyncConfig next = current;
    next.directory = folder.string();
    next.dataset_id = result.dataset_id;
    next.generation = result.generation;
    next.ai_primary = primary_device.empty() || primary_device == current.device_id;
    next.enabled = true;
    validate_sync_config(next);
    return next;
}

void write_first_manifest(const fs::path& sync_root, const SyncConnectResult& result, const std::string& device_id,
                          std::int64_t created_at) {
    WorkspaceManifest manifest;
    manifest.dataset_id = result.dataset_id;
    manifest.generation = result.generation;
    manifest.created_at = created_at;
    manifest.ai_primary_device = device_id;
    write_workspace_manifest(sync_root, manifest);
}

void save_connected_settings(SyncSettingsStore& settings, const SyncConfig& next) {
    settings.update([&](SyncConfig& latest) {
        // The schedule's interval as it stands now; the identity as registered.
        latest.directory = next.directory;
        latest.device_id = next.device_id;
        latest.dataset_id = next.dataset_id;
        latest.generation = next.generation;
        latest.ai_primary = next.ai_primary;
        latest.enabled = true;
    });
}

SyncState connected_state(const SyncRunSummary& summary, std::int64_t now) {
    SyncState state;
    state.phase = "connected";
    state.last_attempt = state.last_success = now;
    state.last_uploaded = 1;
    state.last_applied = summary.applied;
    state.conflicts = summary.conflicts;
    state.last_error = set_aside_text(summary);
    return state;
}

}  // namespace

std::optional<ConnectMode> connect_mode_from(std::string_view text) {
    if (text == "initialize_from_local") return ConnectMode::initialize_from_local;
    if (text == "use_folder") return ConnectMode::use_folder;
    if (text == "replace_with_local") return ConnectMode::replace_with_local;
    if (text == "join_existing") return ConnectMode::join_existing;
    return std::nullopt;
}

Json to_json(const SyncRunSummary& s) {
    return Json{{"uploaded", s.uploaded}, {"applied", s.applied}, {"pending", s.pending}, {"conflicts", s.conflicts}};
}

Json to_json(const SyncConnectResult& r) {
    return Json{{"phase", r.phase}, {"dataset_id", r.dataset_id}, {"generation", r.generation},
                {"summary", to_json(r.summary)}};
}

Json to_json(const SyncStatus& s) {
    return Json{{"config", to_json(s.config)}, {"state", to_json(s.state)}, {"running", s.running}};
}

bool sync_due(const SyncConfig& config, const SyncState& state, std::int64_t now) {
    if (state.last_attempt == 0) return true;
    return now - state.last_attempt >= static_cast<std::int64_t>(config.interval_minutes) * 60;
}

// Holds the running flag from a successful exchange to the end of the scope.
class SyncService::Claim {
public:
    explicit Claim(std::atomic<bool>& flag) : flag_(flag) {
        if (flag_.exchange(true)) throw_sync(sync_code::already_running, "同步正在后台进行");
    }
    ~Claim() { flag_.store(false); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    std::atomic<bool>& flag_;
};

SyncService::SyncService(fs::path data_dir, Clock& clock, const SyncEnvironment& env)
    : settings_(std::move(data_dir)), clock_(clock), env_(env) {}

std::int64_t SyncService::now() const { return std::max<std::int64_t>(clock_.now(), 0); }

SyncStatus SyncService::status() {
    SyncStatus status;
    status.state = read_sync_state(data_dir());
    try {
        Connection connection = open_database(data_dir() / "qalo-desktop.db");
        const auto open = connection.query_int("SELECT COUNT(*) FROM sync_conflicts WHERE resolved_at IS NULL");
        if (open) status.state.conflicts = static_cast<std::uint64_t>(*open);
    } catch (const std::exception&) {
        // the stored count stays
    }
    status.config = settings_.read();
    status.running = running();
    return status;
}

SyncConfig SyncService::save_schedule(bool enabled, std::uint32_t interval_minutes) {
    return settings_.save_schedule(enabled, interval_minutes);
}

SyncConfig SyncService::make_ai_primary() {
    const SyncConfig config = settings_.read();
    if (!config.connected()) throw_sync(sync_code::not_connected, kNotConnected);
    check_folder(data_dir(), config.directory);
    FolderProbe probe = probe_folder(config.directory);
    if (probe.kind != FolderKind::existing) throw_sync(sync_code::folder_unavailable, "同步目录当前不可用");
    if (probe.manifest.dataset_id != config.dataset_id || probe.manifest.generation != config.generation) {
        throw_sync(sync_code::generation_changed, "同步数据版本已经变化，请重新连接");
    }
    probe.manifest.ai_primary_device = config.device_id;
    write_workspace_manifest(probe.sync_root, probe.manifest);
    return settings_.update([](SyncConfig& latest) { latest.ai_primary = true; });
}

bool SyncService::is_ai_primary_device() {
    try {
        const SyncConfig config = settings_.read();
        if (config.dataset_id.empty()) return true;
        const FolderProbe probe = probe_folder(config.directory);
        return probe.kind == FolderKind::existing && probe.manifest.dataset_id == config.dataset_id &&
               probe.manifest.generation == config.generation &&
               probe.manifest.ai_primary_device == config.device_id;
    } catch (const std::exception&) {
        return false;
    }
}

SyncRunSummary SyncService::run_sync() {
    Claim claim(running_);
    try {
        return run_giving_way();
    } catch (const SyncError& error) {
        record_sync_failure(data_dir(), error.message(), now(), failure_json(error));
        throw;
    } catch (const std::exception& error) {
        record_sync_failure(data_dir(), error.what(), now());
        throw;
    }
}

// A run that met writers keeping the lock past every wait of a batch (or a single write past
// the busy timeout) is run again: what it committed stays, the rest is done afresh.
SyncRunSummary SyncService::run_giving_way() {
    for (int attempt = 1;; ++attempt) {
        try {
            return run_claimed();
        } catch (const SyncError& error) {
            if (error.message() != sync_text::database_busy || attempt >= run_attempts) throw;
        } catch (const std::exception& error) {
            // The user reads a sentence, in the answer and in the status alike.
            if (!is_database_busy(error)) throw;
            if (attempt >= run_attempts) throw SyncError(sync_code::db_write, std::string(sync_text::database_busy));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

SyncRunSummary SyncService::run_claimed() {
    write_run_started(data_dir(), now());

    SyncConfig config = settings_.read();
    if (!config.connected()) throw_sync(sync_code::not_connected, kNotConnected);
    check_folder(data_dir(), config.directory);
    const FolderProbe probe = probe_folder(config.directory);
    if (probe.kind != FolderKind::existing) throw_sync(sync_code::folder_unavailable, kFolderUnavailable);
    if (probe.manifest.dataset_id != config.dataset_id || probe.manifest.generation != config.generation) {
        throw_sync(sync_code::generation_changed, "同步文件夹的数据版本已经变化，请重新检查并选择数据方向");
    }
    const bool primary =
        probe.manifest.ai_primary_device.empty() || probe.manifest.ai_primary_device == config.device_id;
    if (primary != config.ai_primary) {
        // Only this field: a schedule saved meanwhile stays as saved.
        settings_.update([&](SyncConfig& latest) { latest.ai_primary = primary; });
    }

    Connection connection = open_sync_database(data_dir(), env_);
    require_local_baseline(connection, config);
    // Two computers on one data folder would each publish past the other on every run.
    const bool copied = own_folder_holds_a_copys_state(
        connection, states_folder(probe.sync_root, config.generation, config.device_id), config.device_id);
    if (copied) config = take_fresh_identity(connection, settings_, config, env_.new_uuid());

    const fs::path generation = generation_folder(probe.sync_root, config.generation);
    // Nothing new on either side since the last export settled: the import would fold and
    // collect nothing, so only files that arrived since make it run. The mark is kept in the
    // database, so the first run after a start or a connect takes the short way as well.
    ExportMark mark = load_export_mark(connection);
    std::int64_t counter = current_next_seq(connection);
    SyncRunSummary summary;
    std::vector<SetAsideFile> still_set_aside;
    if (!mark.settled_for(config.device_id, config.dataset_id, config.generation, counter) ||
        peer_states_waiting(connection, probe.sync_root, config.device_id, config.generation, &still_set_aside)) {
        // A state this device could never publish is refused before anything is merged or folded.
        refuse_state_beyond_limit(connection, env_, config.device_id);
        if (mark.next_seq != 0) save_export_mark(connection, {});
        mark.next_seq = 0;
        naming_a_lost_folder(probe.sync_root, [&] {
            summary = import_peer_states(connection, env_, probe.sync_root, config.device_id, config.dataset_id,
                                         config.generation, &counter);
        });
    } else {
        summary.set_aside = std::move(still_set_aside);
    }
    // Blobs follow the rows that reference them, so only referenced ones are fetched.
    naming_a_lost_folder(probe.sync_root, [&] {
        with_material_store([&] {
            import_blobs(connection, data_dir(), generation, memo_);
            upload_blobs(connection, data_dir(), generation, memo_, &summary.skipped_blobs);
        });
    });
    naming_a_lost_folder(probe.sync_root, [&] {
        export_state_file(connection, env_, probe.sync_root, config.device_id, config.dataset_id, config.generation,
                          &mark, &summary.own_file_notice);
    });
    // Settled only when nothing took a number between the import and the export's own.
    if (mark.next_seq != counter + 1) mark.next_seq = 0;
    save_export_mark(connection, mark);
    summary.uploaded = 1;
    if (copied) {
        summary.own_file_notice = std::string(kCopiedDataFolder) +
                                  (summary.own_file_notice.empty() ? "" : "；" + summary.own_file_notice);
    }
    write_run_finished(data_dir(), summary, now());
    return summary;
}

SyncConnectResult SyncService::connect_folder(const fs::path& folder, ConnectMode mode) {
    Claim claim(running_);
    return connect_claimed(folder, mode);
}

void SyncService::write_recovery_archive(const std::string& owner) {
    const fs::path folder = data_dir() / "sync-recovery";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw SyncError(sync_code::recovery_write, ec.message());
    fs::path written;
    try {
        written = backup::create_backup_archive(data_dir(), folder, owner).path;
    } catch (const std::exception& error) {
        throw SyncError(sync_code::recovery_write, error.what());
    }
    // Newest first by the seconds in the name; the one just written always stays.
    std::vector<std::pair<std::int64_t, fs::path>> archives;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("qalo-backup-") || !name.ends_with(".qalobackup") || entry.path() == written) continue;
        std::int64_t seconds = 0;
        try {
            seconds = std::stoll(name.substr(12));
        } catch (const std::exception&) {
        }
        archives.emplace_back(seconds, entry.path());
    }
    std::sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a > b; });
    for (std::size_t i = kept_recovery_archives - 1; i < archives.size(); ++i) fs::remove(archives[i].second, ec);
}

SyncConnectResult SyncService::connect_claimed(const fs::path& folder, ConnectMode mode) {
    check_folder(data_dir(), folder);
    const FolderProbe probe = probe_folder(folder);
    const SyncConfig current = settings_.read();
    Connection connection = open_sync_database(data_dir(), env_);
    const ConnectPlan plan = plan_connect(probe, connection, current, mode);
    // Nothing goes into the folder for a state this device could not publish: a manifest
    // without one would read to another device as a folder to join.
    if (mode != ConnectMode::use_folder) refuse_state_beyond_limit(connection, env_, current.device_id);
    if (plan.unfinished == UnfinishedConnect::half_made) remove_half_made(probe.sync_root);
    // The device's id is fixed before anything names it, so a connection cut short is known again
    // as this device's.
    std::error_code ec;
    if (!fs::exists(sync_settings_path(data_dir()), ec)) {
        settings_.update([&](SyncConfig& latest) { latest.device_id = current.device_id; });
    }
    SyncConnectResult result;
    result.dataset_id =
        mode == ConnectMode::initialize_from_local && plan.fresh_ids ? env_.new_uuid() : probe.manifest.dataset_id;
    result.generation = plan.fresh_ids ? env_.new_uuid() : probe.manifest.generation;
    const std::string primary_device = plan.new_manifest ? current.device_id : probe.manifest.ai_primary_device;
    const SyncConfig next = connected_config(current, folder, result, primary_device);

    const fs::path sync_root = folder / sync_root_name;
    const fs::path generation = generation_folder(sync_root, result.generation);
    save_export_mark(connection, {});
    if (mode == ConnectMode::use_folder) {
        result.summary = replace_local_with_folder(connection, current.device_id, next, sync_root);
    } else {
        register_sync_device(connection, next);
        if (mode == ConnectMode::join_existing) {
            result.summary =
                import_peer_states(connection, env_, sync_root, next.device_id, next.dataset_id, next.generation);
        }
    }
    env_.reach("connect:registered");
    if (plan.fresh_ids) {
        // The manifest goes first, under the identity just registered: a crash from here on
        // leaves a folder that names this device's unfinished connection, which the next
        // connect takes over.
        write_first_manifest(sync_root, result, current.device_id, now());
        env_.reach("connect:manifest");
    }
    with_material_store([&] {
        if (mode == ConnectMode::use_folder || mode == ConnectMode::join_existing) {
            import_blobs(connection, data_dir(), generation, memo_);
        }
        upload_blobs(connection, data_dir(), generation, memo_, &result.summary.skipped_blobs);
    });
    // The state just published is what the rows hold: the next run finds it settled.
    ExportMark mark;
    export_state_file(connection, env_, sync_root, next.device_id, next.dataset_id, next.generation, &mark,
                      &result.summary.own_file_notice);
    save_export_mark(connection, mark);
    env_.reach("connect:exported");
    save_connected_settings(settings_, next);
    result.summary.uploaded = 1;
    write_sync_state(sync_state_path(data_dir()), connected_state(result.summary, now()));
    return result;
}

// The folder's rows take the place of this device's, with a recovery archive written first;
// nothing changes unless the folder's states apply.
SyncRunSummary SyncService::replace_local_with_folder(Connection& connection, const std::string& owner,
                                                      const SyncConfig& next, const fs::path& sync_root) {
    const auto active = sync_db(sync_code::db_read, [&] {
        return connection
            .query_int("SELECT (SELECT count(*) FROM ai_jobs WHERE status='running') + (SELECT count(*) FROM "
                       "analysis_runs WHERE status='running') + (SELECT count(*) FROM kol_materials WHERE "
                       "status='reading')")
            .value_or(0);
    });
    if (active > 0) throw_sync(sync_code::jobs_active, "请等待正在运行的分析或资料读取结束，再切换数据基线");
    const std::int64_t before = data_version(connection);
    write_recovery_archive(owner);
    const auto transaction = begin_sync_batch(connection, env_);
    if (data_version(connection) != before) {
        throw_sync(sync_code::baseline_changed, "备份期间本机数据发生变化，请重新确认数据方向");
    }
    reset_local_sync_data(connection);
    register_sync_device(connection, next);
    SyncRunSummary summary =
        import_peer_states(connection, env_, sync_root, next.device_id, next.dataset_id, next.generation);
    if (summary.applied == 0) {
        throw_sync(sync_code::baseline_pending, "文件夹数据尚未完整到达，本机数据已保持原样");
    }
    sync_db(sync_code::db_write, [&] { transaction->commit(); });
    return summary;
}

void SyncService::tick() {
    try {
        const SyncConfig config = settings_.read();
        if (!config.enabled || config.directory.empty() || running()) return;
        if (!sync_due(config, read_sync_state(data_dir()), now())) return;
        run_sync();
    } catch (const std::exception&) {
        // recorded by the run; the status shows unreadable settings
    }
}

SyncService& SyncServiceSlot::for_data_dir(const fs::path& data_dir) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<SyncService>& service = services_[data_dir.lexically_normal()];
    if (!service) service = std::make_unique<SyncService>(data_dir, clock_);
    return *service;
}

void SyncLoop::run(std::stop_token stop) {
    while (!wait_or_stop(stop, period_)) {
        try {
            service_().tick();
        } catch (const std::exception& error) {
            log_line(std::string("[sync] tick ended abnormally: ") + error.what());
        }
    }
}

}  // namespace qalo
