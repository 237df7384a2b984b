/*
 * Opens paths and links by starting xdg-open with an argument vector, after checking what it is
 * given. XdgOpener does the checks and gets its two effects as functions: one starts the program,
 * the other asks the file manager over D-Bus to select an item. reveal tries the file manager
 * first and falls back to opening a folder through open_path, whose checks then apply as well.
 * Failures surface as std::runtime_error.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "util/os_error.hpp"
#include "util/spawn.hpp"

extern char** environ;

namespace qalo {
namespace {

namespace fs = std::filesystem;

using Spawner = std::function<void(const std::vector<std::string>&)>;
using ItemShower = std::function<bool(const std::string& absolute_path)>;

[[noreturn]] void throw_os_error(int error) { throw std::runtime_error(os_error_text(error)); }

// Absolute, so that it starts with '/' and xdg-open can never read it as an option.
std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) throw_os_error(ec.value());
    return absolute.string();
}

bool has_allowed_scheme(std::string_view url) {
    static constexpr std::array<std::string_view, 3> schemes{"http://", "https://", "mailto:"};
    return std::any_of(schemes.begin(), schemes.end(), [&](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        return true;
    });
}

bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes of non-ASCII UTF-8 text could be negative and would count as
        // control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

void spawn_detached(const std::vector<std::string>& arguments) {
    SpawnOptions options;
    options.search_path = true;
    options.new_session = true;
    pid_t pid = 0;
    const int rc = spawn_clean(arguments.front(), arguments, options, pid);
    if (rc != 0) throw_os_error(rc);

    // xdg-open may wait for the program it starts; reap it without making the caller wait.
    try {
        // `pid` is captured by value because the detached thread outlives this call.
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the reaper: a zombie until we exit, which is harmless.
    }
}

// The file manager's own "show this item, selected" call, where the session offers one
// (org.freedesktop.FileManager1). False when there is no session bus or no such service.
bool show_item_in_file_manager(const std::string& absolute_path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Needs an absolute path and escapes special characters; null means the path cannot be
    // expressed as a URI.
    gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, nullptr);
    bool shown = false;
    if (uri != nullptr) {
        // The null entry ends the array for the "^as" format.
        const gchar* uris[] = {uri, nullptr};
        // Waits at most 3000 ms for an answer; a timeout, like any other error, leaves the reply
        // null and makes reveal fall back.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        shown = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
        g_clear_error(&error);
        g_free(uri);
    }
    g_object_unref(bus);
    return shown;
}

class XdgOpener final : public Opener {
public:
    XdgOpener(Spawner spawn, ItemShower show_item) : spawn_(std::move(spawn)), show_item_(std::move(show_item)) {}

    void open_path(const std::string& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno);
        // A link is judged by its target, whose data replaces the link's own; a dangling link
        // throws here.
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) throw_os_error(errno);
        // Keeps devices, sockets and pipes from being handed to a program.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw std::runtime_error("只能打开文件或文件夹");
        spawn_({"xdg-open", absolute_text(path)});
    }

    void reveal(const std::string& path) override {
        struct stat st {};
        // lstat lets a dangling link be shown too, since the link itself is the item. An empty
        // show_item_ skips this step.
        if (show_item_ && ::lstat(path.c_str(), &st) == 0 && show_item_(absolute_text(path))) return;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            open_path(path);
            return;
        }
        // Reached for a non-directory or a missing path: "/a/b/c.txt" opens "/a/b". With a
        // trailing slash, "/a/b/" is first cut to "/a/b", so that "/a" is opened and not "/a/b"
        // itself.
        fs::path target(absolute_text(path));
        if (!target.has_filename()) target = target.parent_path();  // "a/b/" names b
        open_path(target.parent_path().string());
    }

    void open_url(const std::string& url) override {
        // The scheme check also guarantees that the argument does not start with '-' and so cannot
        // be read as an option.
        if (!has_allowed_scheme(url) || has_control_characters(url)) throw std::runtime_error("不支持的链接");
        spawn_({"xdg-open", url});
    }

private:
    Spawner spawn_;
    ItemShower show_item_;
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener() {
    return std::make_unique<XdgOpener>(spawn_detached, show_item_in_file_manager);
}

// The null item shower sends reveal straight to its folder fallback.
std::unique_ptr<Opener> make_xdg_opener(Spawner spawn) { return std::make_unique<XdgOpener>(std::move(spawn), nullptr); }

}  // namespace qalo
