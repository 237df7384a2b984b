#include "commands/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "cognition/relevance.hpp"
#include "db/settings.hpp"
#include "ipc/args.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"
#include "storage/paths.hpp"
#include "util/os_error.hpp"
#include "util/text_checks.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

[[noreturn]] void throw_os_error(int error) {
    throw CommandError(os_error_text(std::error_code(error, std::generic_category())));
}

struct DirEntry {
    std::string name;
    std::string sort_key;
    bool is_dir;
    std::int64_t modified;
    std::uint64_t size;
};

// Settings whose value the program later uses as a file or folder.
bool is_path_setting(std::string_view key) { return key == "main_workspace"; }

}  // namespace

Json app_settings_get(CommandContext& context, const CommandArgs& args) {
    const std::string key = args.text("key");
    const auto value = run_db(context.state.db, [&](Connection& c) { return get_app_setting(c, key); });
    return value ? Json(*value) : Json(nullptr);
}

Json app_settings_set(CommandContext& context, const CommandArgs& args) {
    const std::string key = args.text("key");
    const std::string value = args.text("value");
    if (is_path_setting(key)) require_path_text(value);
    run_db(context.state.db, [&](Connection& c) { set_app_setting(c, key, value); });
    return nullptr;
}

Json autostart_status(CommandContext& context, const CommandArgs&) {
    return context.app.autostart().enabled();
}

Json set_autostart(CommandContext& context, const CommandArgs& args) {
    const bool enabled = args.boolean("enabled");
    try {
        context.app.autostart().write(enabled);
    } catch (const std::exception& e) {
        throw CommandError(e.what());
    }
    return context.app.autostart().enabled();
}

Json clear_webview_data(CommandContext& context, const CommandArgs&) {
    context.app.clear_main_window_data();
    return nullptr;
}

Json list_dir(CommandContext&, const CommandArgs& args) {
    const std::string path = args.path("path");
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) throw_os_error(errno);
    const int dir_fd = ::dirfd(dir);
    std::vector<DirEntry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Linux enumeration carries only the type; times and sizes need one lstat each.
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool is_dir = S_ISDIR(info.st_mode);
        std::string text = to_valid_utf8(name);
        entries.push_back(DirEntry{text, lowercase(text), is_dir, info.st_mtim.tv_sec < 0 ? 0 : info.st_mtim.tv_sec,
                                   S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0});
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.sort_key < b.sort_key;
    });
    const std::string base = to_valid_utf8((std::filesystem::path(path)).string());
    Json out = Json::array();
    for (const DirEntry& e : entries) {
        out.push_back(Json{{"name", e.name},
                           {"path", to_valid_utf8((std::filesystem::path(path) / e.name).string())},
                           {"is_dir", e.is_dir},
                           {"modified", e.modified},
                           {"size", e.size}});
    }
    return out;
}

Json open_file(CommandContext& context, const CommandArgs& args) {
    const std::string path = args.path("path");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw_os_error(errno);
    try {
        context.app.opener().open_path(path);
    } catch (const std::exception& e) {
        throw CommandError(e.what());
    }
    return nullptr;
}

Json watcher_status(CommandContext& context, const CommandArgs&) {
    const auto status = context.state.watcher.status();
    if (!status) return nullptr;
    return Json{{"paused", status->paused}, {"root", status->root}};
}

Json set_watcher_paused(CommandContext& context, const CommandArgs& args) {
    const auto stored = context.state.watcher.set_paused(args.boolean("paused"));
    if (!stored) return nullptr;
    return *stored;
}

Json restart_after_restore(CommandContext&, const CommandArgs&) {
    // Backups and restores are not built yet, so a restore can never be pending.
    throw CommandError("没有待执行恢复");
}

}  // namespace qalo
