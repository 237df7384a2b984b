#pragma once
// A session bus of the test's own on which gnome-keyring serves a login keyring that
// exists but is locked, as after an automatic log-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/background.hpp"
#include "support/eventually.hpp"
#include "util/spawn.hpp"
#include "util/subprocess.hpp"

namespace qalo::testing {

class LockedKeyring {
public:
    static bool available() {
        const char* path = std::getenv("PATH");
        for (const char* tool : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
            if (!find_on_path(tool, path != nullptr ? path : "")) return false;
        return true;
    }

    // `env`: more entries for the daemons, such as the DISPLAY a prompt would show on.
    LockedKeyring(const std::filesystem::path& dir, std::vector<std::string> env = {}) : dir_(dir) {
        std::filesystem::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        env.insert(env.begin(), {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_RUNTIME_DIR=" + (dir / "run").string(), bus_entry()});
        env_ = env;
        // The bus activates the keyring with its own environment, so it gets the same one.
        bus_ = Background({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus_path()}, env_);
        if (!eventually([&] { return std::filesystem::exists(bus_path()); }, std::chrono::seconds(10))) return;

        // First unlocked with a password, which creates the login keyring; then served
        // again by a daemon that was never given the password.
        int password[2];
        if (::pipe2(password, O_CLOEXEC) != 0) return;
        {
            Background creating({"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"}, env_,
                                {{password[0], 0}});
            [[maybe_unused]] const ssize_t n = ::write(password[1], "secret", 6);
            ::close(password[1]);
            ::close(password[0]);
            const auto created = [&] { return std::filesystem::exists(dir / "data" / "keyrings" / "login.keyring"); };
            if (!eventually(created, std::chrono::seconds(10))) return;
        }
        keyring_ = Background({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, env_);
        ready_ = eventually([&] { return owned("org.freedesktop.secrets"); }, std::chrono::seconds(10));
    }

    bool ready() const { return ready_; }
    // What a client of the keyring needs.
    std::string bus_entry() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_path(); }

private:
    std::string bus_path() const { return (dir_ / "run" / "bus").string(); }

    bool owned(const std::string& name) const {
        RunLimits limits;
        limits.search_path = true;
        limits.deadline = std::chrono::seconds(5);
        std::vector<std::string> env = env_;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        limits.environment = std::move(env);
        const RunResult r = run_captured("dbus-send",
                                         {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                                         limits);
        return r.out.find("boolean true") != std::string::npos;
    }

    std::filesystem::path dir_;
    std::vector<std::string> env_;
    Background bus_, keyring_;
    bool ready_ = false;
};

}  // namespace qalo::testing
