/*
 * Reads and writes the settings and state files, and provides the two process-wide locks that
 * guard backup work. Reading goes from raw bytes through a JSON parse to a typed record, and parse
 * errors are turned into the backup error callers expect. Writing builds the JSON record and
 * replaces the file atomically. The busy lock refuses a second operation at once, while the state
 * mutex makes callers wait for a short read-modify-write.
 */
#include "backup/settings.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/ids.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"

namespace qalo::backup {
namespace {

const char* const kInvalidSettings = "备份设置无效，已停止自动备份和旧备份清理。请检查备份设置文件。";

// None when the file's metadata cannot be read.
std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rbe");
    // A file that is there but cannot be opened is an error, not an absent file. Defaults in its
    // place would bring a new owner and hide the real settings.
    if (file == nullptr) fail_operation(os_error_text(errno));
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
    // fread returns 0 both at the end and on an error, so the error flag has to be asked for, and
    // before fclose.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) fail_operation("读取失败");
    return bytes;
}

// Refuses negative and fractional numbers such as -1 or 30.5. The maximum is checked on 64 bits
// before a caller narrows the value: 4294967296 is rejected for a 32-bit field instead of becoming
// 0.
std::uint64_t unsigned_field(const Json* member, std::string_view name, std::uint64_t max) {
    const Json& value = json_required(member, name);
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
        throw JsonReadError(fmt::format("{} 不是无符号整数", name));
    }
    return value.get<std::uint64_t>();
}

// `read` must return a value that owns its data, because the parsed document is destroyed when
// this function returns.
template <typename Read>
auto parse_record(const std::string& text, Read read) {
    try {
        const JsonDocument document = read_outside_json(text);
        if (!document.root().is_object()) throw JsonReadError("不是 JSON 对象");
        return read(RecordReader{&document, RecordMode::lenient}, document.root());
    } catch (const JsonReadError& error) {
        fail_operation(error.what());
    } catch (const nlohmann::json::exception& error) {
        fail_operation(error.what());
    }
}

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& data_dir) { return data_dir / "backup-settings.json"; }
std::filesystem::path state_path(const std::filesystem::path& data_dir) { return data_dir / "backup-state.json"; }
std::filesystem::path restore_pending_path(const std::filesystem::path& data_dir) {
    return data_dir / "restore-pending.json";
}

Json config_json(const Config& config) {
    return Json{{"directory", config.directory},
                {"enabled", config.enabled},
                {"interval_minutes", config.interval_minutes},
                {"keep_count", config.keep_count},
                {"owner", config.owner}};
}

Json state_json(const State& state) {
    Json out{{"last_attempt", state.last_attempt}, {"last_success", state.last_success},
             {"last_file", state.last_file},       {"error", state.error},
             {"warning", state.warning},           {"files", state.files}};
    if (!state.failure.is_null()) out["failure"] = state.failure;
    return out;
}

Config read_backup_config(const std::filesystem::path& data_dir) {
    const std::optional<std::string> text = read_if_present(config_path(data_dir));
    // This owner is not written here, so each call yields a different one until the settings are
    // saved.
    if (!text) return Config{.owner = new_uuid_v4()};
    static constexpr std::array<std::string_view, 5> kKeys{"directory", "enabled", "interval_minutes", "keep_count",
                                                           "owner"};
    Config config = parse_record(*text, [](const RecordReader& reader, const Json& root) {
        // Members come back in the order of kKeys, so the indexes below must change together with
        // that list.
        const auto f = reader.fields(root, kKeys);
        return Config{json_text(f[0], "directory"), json_bool(f[1], "enabled"),
                      static_cast<std::uint32_t>(unsigned_field(f[2], "interval_minutes", 0xFFFFFFFF)),
                      unsigned_field(f[3], "keep_count", UINT64_MAX), json_text(f[4], "owner")};
    });
    // The same ranges as in save_backup_config, checked again because the file can be edited by
    // hand. The exception makes tick() return early, which stops automatic runs.
    if (config.interval_minutes < 30 || config.interval_minutes > 10080 || config.keep_count < 1 ||
        config.keep_count > 100 || config.owner.empty() || config.owner.size() > 100) {
        throw BackupError(kInvalidSettings);
    }
    return config;
}

State read_backup_state(const std::filesystem::path& data_dir) {
    const std::optional<std::string> text = read_if_present(state_path(data_dir));
    if (!text) return {};
    static constexpr std::array<std::string_view, 7> kKeys{"last_attempt", "last_success", "last_file", "error",
                                                           "warning",      "files",        "failure"};
    return parse_record(*text, [](const RecordReader& reader, const Json& root) {
        const auto f = reader.fields(root, kKeys);
        State state{json_int64_field(f[0], "last_attempt"), json_int64_field(f[1], "last_success"),
                    json_text(f[2], "last_file"), json_text(f[3], "error"), json_text(f[4], "warning"), {}};
        // `files` and `failure` may be missing; the other members go straight to their readers.
        if (f[5] != nullptr) state.files = json_texts(f[5], "files");
        if (f[6] != nullptr && f[6]->is_object()) state.failure = *f[6];
        return state;
    });
}

void write_json_atomic(const std::filesystem::path& target, const Json& record) {
    try {
        write_file_atomic(target, record.dump());
    } catch (const std::system_error& error) {
        fail_operation(os_error_text(error.code()));
    } catch (const nlohmann::json::exception& error) {
        fail_operation(error.what());
    }
}

BusyLock::Hold::~Hold() {
    // A moved-from hold has no owner and must not release the lock its successor still holds.
    if (owner_ == nullptr) return;
    // Cleared before the lock is released. In the other order a new holder could set the flag in
    // between and have it wiped here.
    owner_->running_ = false;
    owner_->held_ = false;
}

BusyLock::Hold BusyLock::take(const char* refusal) {
    // exchange returns the old value, so of two simultaneous callers exactly one sees false and
    // gets the lock.
    if (held_.exchange(true)) throw BackupError(refusal);
    return Hold(*this);
}

std::mutex& state_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

BusyLock& backup_busy() {
    static BusyLock lock;
    return lock;
}

}  // namespace qalo::backup
