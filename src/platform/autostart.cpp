/*
 * Turns start at log-in on and off by writing or removing a desktop entry file. The file itself is
 * the only state: enabled() looks for it and write() creates or unlinks it, both at the path
 * entry_path() works out afresh from the environment. Failures to write end in throw_write_failed,
 * which gives them one common message.
 */
#include "platform/autostart.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/isolated_mode.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_write_failed(int error) {
    throw std::runtime_error("无法写入自启动项: " + os_error_text(error));
}

std::optional<fs::path> home_dir() {
    // An empty or relative HOME is passed over in favour of the user database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return fs::path(home);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r puts the strings that entry points to into this buffer, so it must live until the
    // path has been copied out. If it is too small the call fails and there is no home.
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> entry_path() {
    fs::path config;
    if (isolated_test_mode()) {
        // Nothing may land in the real home: the test run's APPDATA is its config home.
        const char* appdata = std::getenv("APPDATA");
        // This case does not fall through to XDG_CONFIG_HOME or the home directory, which would
        // reach the user's real settings.
        if (appdata == nullptr || *appdata != '/') return std::nullopt;
        config = appdata;
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (const auto home = home_dir()) {
        config = *home / ".config";
    } else {
        return std::nullopt;
    }
    return config / "autostart" / "QaloDesktop.desktop";
}

class XdgAutostart final : public Autostart {
public:
    bool enabled() override {
        const auto path = entry_path();
        if (!path) return false;
        struct stat st {};
        // stat follows links, so a link to a regular file counts as enabled; a directory of that
        // name or a dangling link does not.
        return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    void write(bool enabled) override {
        const auto path = entry_path();
        if (!enabled) {
            // Nothing to undo when the entry is already gone or cannot be removed.
            if (path) ::unlink(path->c_str());
            return;
        }
        // Without a config folder there is no system call to take an error from, so ENOENT
        // supplies the text. Removal has returned before this point and does not fail for lack of
        // a path.
        if (!path) throw_write_failed(ENOENT);
        std::string executable;
        try {
            executable = current_executable_path();
        } catch (const std::system_error& e) {
            throw_write_failed(e.code().value());
        }
        const std::string entry = fmt::format(
            "[Desktop Entry]\nType=Application\nName=Qalo Desktop\nExec={}\n"
            "X-GNOME-Autostart-enabled=true\nNoDisplay=false\nTerminal=false\n",
            desktop_entry_exec(executable));
        std::error_code ec;
        // Folders that already exist are no error here, and with ec given a failure is reported
        // without a filesystem exception.
        fs::create_directories(path->parent_path(), ec);
        if (ec) throw_write_failed(ec.value());
        try {
            write_file_atomic(*path, entry);
        } catch (const std::system_error& e) {
            throw_write_failed(e.code().value());
        }
    }
};

}  // namespace

// The order of the passes matters. For /a$b the first gives "/a\$b" and the second "/a\\$b"; a
// backslash in the path ends up as four. A percent sign is doubled once, as the second pass leaves
// it alone.
std::string desktop_entry_exec(const std::string& executable) {
    // First the Exec quoting rules, then the escapes of a string value, which
    // double every backslash the quoting introduced.
    std::string quoted = "\"";
    for (const char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // a lone % would start a field code
        quoted += c;
    }
    quoted += '"';

    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    // Added outside the quotes so that it is an argument of its own and not part of the path.
    return value + " --background";
}

std::unique_ptr<Autostart> make_xdg_autostart() { return std::make_unique<XdgAutostart>(); }

}  // namespace qalo
