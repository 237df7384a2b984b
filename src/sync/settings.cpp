/*
 * Turns the JSON records of folder sync into structs and back: a device's settings and run state
 * in its data directory, and the manifest in the sync folder. Reading goes from file bytes through
 * a parser that refuses repeated keys, and writing goes through to_json into write_indented.
 * Unreadable state falls back to defaults, while unreadable settings raise an error, because
 * defaults would give the device a new identity. The last two functions work on the database
 * instead: one records this device's identity there, the other empties the synced tables.
 */
#include "sync/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/fold.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
#include "util/ids.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsInvalid = "同步设置无法读取";

// Negative and fractional numbers fail the type test, which runs before the value is fetched. The
// limit makes the caller's narrowing cast exact: with UINT32_MAX, 4294967296 is refused instead of
// wrapping to 0.
std::uint64_t unsigned_member(const Json* member, std::string_view name, std::uint64_t max) {
    const Json& value = json_required(member, name);
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
        throw JsonReadError(std::string(name) + " out of range");
    }
    return value.get<std::uint64_t>();
}

// An absent member leaves the struct's default in place; a present one must still pass its reader.
template <typename Field>
void take(const Json* member, Field&& assign) {
    if (member != nullptr) assign(member);
}

// The position of a name in the list is its index in m, so both must change together. Members may
// be missing, which lets a settings file without a newer field still load.
SyncConfig parse_config(std::string_view bytes) {
    const JsonDocument document = read_outside_json(bytes, {.repeated_keys = RepeatedKeys::refuse});
    if (!document.root().is_object()) throw JsonReadError("not an object");
    static constexpr std::string_view names[] = {"directory",  "enabled",    "interval_minutes", "device_id",
                                                 "dataset_id", "generation", "ai_primary"};
    const auto m = RecordReader{&document, RecordMode::lenient}.fields(document.root(), names);
    SyncConfig config;
    take(m[0], [&](const Json* v) { config.directory = json_text(v, names[0]); });
    take(m[1], [&](const Json* v) { config.enabled = json_bool(v, names[1]); });
    take(m[2], [&](const Json* v) {
        config.interval_minutes = static_cast<std::uint32_t>(unsigned_member(v, names[2], UINT32_MAX));
    });
    take(m[3], [&](const Json* v) { config.device_id = json_text(v, names[3]); });
    take(m[4], [&](const Json* v) { config.dataset_id = json_text(v, names[4]); });
    take(m[5], [&](const Json* v) { config.generation = json_text(v, names[5]); });
    take(m[6], [&](const Json* v) { config.ai_primary = json_bool(v, names[6]); });
    // Only a missing device_id gets a new id; one that is present but empty stays empty and is
    // refused by validate_sync_config. The new id is not written here, so parsing the same file
    // again yields a different one until a config is saved.
    if (m[3] == nullptr) config.device_id = new_uuid_v4();
    return config;
}

SyncState parse_state(std::string_view bytes) {
    const JsonDocument document = read_outside_json(bytes, {.repeated_keys = RepeatedKeys::refuse});
    if (!document.root().is_object()) throw JsonReadError("not an object");
    static constexpr std::string_view names[] = {"phase",         "last_attempt", "last_success", "last_error",
                                                 "last_uploaded", "last_applied", "conflicts",    "last_failure"};
    const auto m = RecordReader{&document, RecordMode::lenient}.fields(document.root(), names);
    SyncState state;
    take(m[0], [&](const Json* v) { state.phase = json_text(v, names[0]); });
    take(m[1], [&](const Json* v) { state.last_attempt = json_int64_field(v, names[1]); });
    take(m[2], [&](const Json* v) { state.last_success = json_int64_field(v, names[2]); });
    take(m[3], [&](const Json* v) { state.last_error = json_text(v, names[3]); });
    take(m[4], [&](const Json* v) { state.last_uploaded = unsigned_member(v, names[4], UINT64_MAX); });
    take(m[5], [&](const Json* v) { state.last_applied = unsigned_member(v, names[5], UINT64_MAX); });
    take(m[6], [&](const Json* v) { state.conflicts = unsigned_member(v, names[6], UINT64_MAX); });
    // A last_failure that is not an object is dropped quietly, unlike the other members, whose
    // wrong type fails the whole parse.
    if (m[7] != nullptr && m[7]->is_object()) state.last_failure = *m[7];
    return state;
}

// None when the file cannot be opened; SyncError(code) on a read failure.
std::optional<std::string> read_file(const fs::path& path, std::string_view code) {
    // An empty file comes back as empty text, not as none, so it still reaches the parser.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) throw SyncError(code, "读取失败");
    return out.str();
}

// Indented JSON, unnamed until whole (else through ".sync-<uuid>.tmp" beside the target).
void write_indented(const fs::path& target, const Json& record) {
    // A bare file name has no parent path and is refused before any folder is made.
    if (!target.has_parent_path()) throw_sync(sync_code::path_invalid, "同步设置路径无效");
    const fs::path parent = target.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw SyncError(sync_code::settings_write, os_error_text(ec));
    std::string bytes;
    try {
        // The text is built before the temporary file exists, so a record that cannot be
        // serialized, such as one holding invalid UTF-8, leaves the target untouched.
        bytes = record.dump(2);
    } catch (const std::exception& error) {
        throw SyncError(sync_code::serialize, error.what());
    }
    try {
        // The temporary file lives in the target's own folder because a file can only be linked or
        // renamed into place within one filesystem. take_name comes last, so a failed write leaves
        // the earlier target as it was.
        TempFile file(parent / (".sync-" + new_uuid_v4() + ".tmp"), target, TempFile::Create::unnamed);
        file.write(bytes);
        file.take_name();
    } catch (const std::system_error& failure) {
        throw SyncError(sync_code::settings_write, os_error_text(failure.code()));
    }
}

}  // namespace

// The keys must match the list in parse_config. A key renamed on one side only would read as
// absent and quietly fall back to its default, which for device_id means a new identity.
Json to_json(const SyncConfig& c) {
    return Json{{"directory", c.directory},   {"enabled", c.enabled},       {"interval_minutes", c.interval_minutes},
                {"device_id", c.device_id},   {"dataset_id", c.dataset_id}, {"generation", c.generation},
                {"ai_primary", c.ai_primary}};
}

Json to_json(const SyncState& s) {
    Json out{{"phase", s.phase},
             {"last_attempt", s.last_attempt},
             {"last_success", s.last_success},
             {"last_error", s.last_error},
             {"last_uploaded", s.last_uploaded},
             {"last_applied", s.last_applied},
             {"conflicts", s.conflicts}};
    // Left out when null, which parse_state reads back as null.
    if (!s.last_failure.is_null()) out["last_failure"] = s.last_failure;
    return out;
}

Json to_json(const WorkspaceManifest& m) {
    return Json{{"application", m.application}, {"format_version", m.format_version},
                {"dataset_id", m.dataset_id},   {"generation", m.generation},
                {"created_at", m.created_at},   {"ai_primary_device", m.ai_primary_device}};
}

// Only ai_primary_device goes through take, so it alone is treated as optional here. The values of
// application and format_version are not judged, only their types and range; that is left to the
// caller, as are the parse errors, which are not turned into SyncError.
WorkspaceManifest parse_workspace_manifest(std::string_view bytes) {
    const JsonDocument document = read_outside_json(bytes, {.repeated_keys = RepeatedKeys::refuse});
    if (!document.root().is_object()) throw JsonReadError("not an object");
    static constexpr std::string_view names[] = {"application", "format_version", "dataset_id",
                                                 "generation",  "created_at",     "ai_primary_device"};
    const auto m = RecordReader{&document, RecordMode::strict}.fields(document.root(), names);
    WorkspaceManifest manifest;
    manifest.application = json_text(m[0], names[0]);
    manifest.format_version = static_cast<std::uint32_t>(unsigned_member(m[1], names[1], UINT32_MAX));
    manifest.dataset_id = json_text(m[2], names[2]);
    manifest.generation = json_text(m[3], names[3]);
    manifest.created_at = json_int64_field(m[4], names[4]);
    take(m[5], [&](const Json* v) { manifest.ai_primary_device = json_text(v, names[5]); });
    return manifest;
}

// Accepts 1 to 100 ASCII letters, digits, hyphens and underscores, so a 36-character UUID passes
// while a dot, a slash or a non-ASCII byte does not. An accepted id therefore cannot contain a
// path separator.
bool is_valid_sync_id(std::string_view text) {
    if (text.empty() || text.size() > 100) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path sync_settings_path(const fs::path& data_dir) { return data_dir / "sync-settings.json"; }
fs::path sync_state_path(const fs::path& data_dir) { return data_dir / "sync-state.json"; }

// Does not throw for a missing, unreadable or malformed file but returns a default state, so a
// damaged record costs the run history and does not stop a sync.
SyncState read_sync_state(const fs::path& data_dir) {
    try {
        const std::optional<std::string> bytes = read_file(sync_state_path(data_dir), sync_code::state_read);
        if (bytes) return parse_state(*bytes);
    } catch (const std::exception&) {
    }
    return SyncState{};
}

SyncConfig read_sync_config(const fs::path& data_dir) {
    const fs::path path = sync_settings_path(data_dir);
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) {
        // With no settings file the defaults are returned with a fresh device id. They are not
        // stored here, so the id lasts only if the caller saves the config.
        SyncConfig defaults;
        defaults.device_id = new_uuid_v4();
        return defaults;
    }
    const std::optional<std::string> bytes = read_file(path, sync_code::settings_read);
    // The file exists but cannot be opened. Returning defaults here would let a later save
    // overwrite the real identity and folder binding.
    if (!bytes) throw SyncError(sync_code::settings_read, "无法打开同步设置文件");
    SyncConfig config;
    try {
        config = parse_config(*bytes);
    } catch (const std::exception&) {
        throw_sync(sync_code::settings_invalid, kSettingsInvalid);
    }
    // Outside the try block on purpose of the codes: a bad interval or identity reaches the caller
    // under its own code instead of as settings_invalid.
    validate_sync_config(config);
    return config;
}

// The device id is required, while dataset_id and generation may be empty, as they are before a
// folder is connected. The interval message spells out its limits as text, so it has to change
// along with min_sync_interval and max_sync_interval.
void validate_sync_config(const SyncConfig& config) {
    if (config.interval_minutes < min_sync_interval || config.interval_minutes > max_sync_interval) {
        throw_sync(sync_code::invalid_interval, "同步间隔需要在 5–10080 分钟之间");
    }
    const auto empty_or_id = [](const std::string& text) { return text.empty() || is_valid_sync_id(text); };
    if (!is_valid_sync_id(config.device_id) || !empty_or_id(config.dataset_id) || !empty_or_id(config.generation)) {
        throw_sync(sync_code::invalid_device, "本机同步身份无效");
    }
}

void write_sync_state(const fs::path& path, const SyncState& state) { write_indented(path, to_json(state)); }
void write_sync_config(const fs::path& path, const SyncConfig& config) { write_indented(path, to_json(config)); }

void write_workspace_manifest(const fs::path& sync_root, const WorkspaceManifest& manifest) {
    std::error_code ec;
    // Made here first so that a sync folder that cannot be created reports directory_write;
    // write_indented would report the same failure as settings_write.
    fs::create_directories(sync_root, ec);
    if (ec) throw SyncError(sync_code::directory_write, os_error_text(ec));
    write_indented(sync_root / "qalo-workspace.json", to_json(manifest));
}

// Touches only the two schedule fields of the config that update hands in, leaving the device
// identity and folder binding alone.
SyncConfig SyncSettingsStore::save_schedule(bool enabled, std::uint32_t interval_minutes) {
    return update([&](SyncConfig& config) {
        config.enabled = enabled;
        config.interval_minutes = interval_minutes;
    });
}

// Starts from the stored state, so last_success and the counters of earlier runs survive a
// failure. A negative clock value is stored as 0. The failure detail survives the next read only
// if it is a JSON object, and a failed write is swallowed so that it cannot replace the error
// being recorded.
void record_sync_failure(const fs::path& data_dir, std::string_view message, std::int64_t now, const Json& failure) {
    SyncState state = read_sync_state(data_dir);
    state.phase = "failed";
    state.last_attempt = now < 0 ? 0 : now;
    state.last_error = std::string(take_chars(message, 1000));
    state.last_failure = failure;
    try {
        write_sync_state(sync_state_path(data_dir), state);
    } catch (const std::exception&) {
    }
}

void register_sync_device(Connection& connection, const SyncConfig& config) {
    // A restored or reset database: edits made while capture was off are the next fold's.
    forget_full_fold(connection);
    forget_published_versions(connection);
    sync_db(sync_code::db_write, [&] {
        connection.execute(
            "UPDATE sync_local_state SET device_id=?1,dataset_id=?2,generation=?3,updated_at=strftime('%s','now') "
            "WHERE id=1",
            config.device_id, config.dataset_id, config.generation);
        const char* host = std::getenv("COMPUTERNAME");
        if (host == nullptr) host = std::getenv("HOSTNAME");
        const std::string name = host != nullptr && is_valid_utf8(host) && *host != '\0' ? host : "Linux device";
        // A device already listed is only marked active and seen again; its display name and
        // first_seen_at keep their first values, even if the host name has changed since.
        connection.execute(
            "INSERT INTO sync_devices(device_id,display_name,active,first_seen_at,last_seen_at) "
            "VALUES(?1,?2,1,strftime('%s','now'),strftime('%s','now')) "
            "ON CONFLICT(device_id) DO UPDATE SET active=1,last_seen_at=excluded.last_seen_at",
            config.device_id, name);
    });
}

// Needs an open transaction from the caller. SQLite drops defer_foreign_keys at each commit, so
// without one the deletes would be checked one by one and the table order would matter. A rollback
// also restores suppress_capture if a delete throws halfway.
void reset_local_sync_data(Connection& connection) {
    // sync_local_state and sync_devices are not listed, so the device's registration outlives the
    // reset. Emptying sync_applied also sets the count that SetAsideMemory compares back to 0.
    static constexpr const char* tables[] = {
        "ai_jobs", "ai_readable_documents", "knowledge_deleted_sources", "material_segments", "material_readings",
        "kol_materials", "kol_actions", "kol_insights", "kol_drafts", "kol_notes", "kol_projects", "kol_experts",
        "qa_turns", "qa_sessions", "proposal_receipts", "review_decisions", "classification_memories",
        "ai_proposals", "daily_briefs", "analysis_outputs", "analysis_runs", "reports", "capture_context",
        "cognition_entries", "ai_efficiency_state", "work_file_refs", "work_workspace_links", "resume_points",
        "tasks", "waiting_items", "calendar_events", "inbox_items", "activity_events", "daily_activity_rollups",
        "document_index", "workspace_file_state", "cache_entries", "works", "workspaces", "sync_entities",
        "sync_row_versions", "sync_peer_rows", "sync_applied", "sync_outbox", "sync_conflicts", "sync_checkpoints",
        "sync_workspace_bindings", "sync_feedback_events"};
    sync_db(sync_code::db_write, [&] {
        connection.execute("UPDATE sync_local_state SET suppress_capture=1 WHERE id=1");
        connection.execute("PRAGMA defer_foreign_keys=ON;");
    });
    for (const char* table : tables) {
        // A table name cannot be a bound parameter, so it is joined into the statement; the names
        // come only from the fixed list above.
        sync_db(sync_code::baseline_reset, [&] { connection.execute(std::string("DELETE FROM \"") + table + "\""); });
    }
    sync_db(sync_code::db_write, [&] {
        // Cleared after the other tables, so that anything their deletes left here goes too.
        // Capture is switched back on last, once there is nothing more to delete.
        connection.execute("DELETE FROM sync_pending_edits");
        connection.execute("UPDATE sync_local_state SET suppress_capture=0 WHERE id=1");
    });
}

}  // namespace qalo
