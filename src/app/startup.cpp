/*
 * Settles what must be known before the application proper is built: whether the process named on
 * the command line has ended, which browser switches are still missing, and the name that marks a
 * running instance. The functions share no state. An empty optional means opposite things here:
 * refusal from parse_restart_pid and isolated_test_prefix, but success from
 * wait_for_restore_restart.
 */
#include "app/startup.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/process.hpp"
#include "storage/paths.hpp"
#include "util/hash.hpp"
#include "util/isolated_mode.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace {

constexpr std::string_view restart_prefix = "--restore-wait-pid=";
constexpr std::string_view instance_base = "QaloDesktop_SingleInstance_v1";

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::optional<std::uint32_t> parse_restart_pid(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit number cannot wrap: 4294967295 passes, 4294967296
        // gives none.
        if (number > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

std::optional<std::string> wait_for_restore_restart(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        // The first matching argument decides: each path below returns, so a later one is not
        // looked at.
        if (!argument.starts_with(restart_prefix)) continue;
        const auto pid = parse_restart_pid(std::string_view(argument).substr(restart_prefix.size()));
        if (!pid) return "Invalid restart process";
        // A wait for itself could only run out the 30 seconds.
        if (*pid == current_process_id()) return "Cannot wait for own process";
        try {
            if (wait_for_process_exit(*pid, std::chrono::milliseconds(30000)) == ProcessWait::Ended) {
                return std::nullopt;
            }
        } catch (const std::system_error& e) {
            return os_error_text(e.code());
        }
        return "Previous application did not exit; restore remains pending";
    }
    return std::nullopt;
}

std::string rewrite_browser_arguments(std::string_view value) {
    std::string out(value);
    if (out.find("--disable-gpu") == std::string::npos) out += " --disable-gpu";
    if (out.find("--renderer-process-limit") == std::string::npos) out += " --renderer-process-limit=1";
    return out;
}

std::optional<std::string> isolated_test_prefix(const std::array<std::string, 4>& directories) {
    std::optional<std::string> shared;
    for (const std::string& directory : directories) {
        const std::filesystem::path path(directory);
        if (directory.empty() || !path.is_absolute()) return std::nullopt;
        std::filesystem::path prefix;
        bool found = false, done = false;
        for (const auto& component : path) {
            // The component after the marker closes the prefix: /w/.test-runtime/r1/tmp gives
            // /w/.test-runtime/r1.
            if (found) {
                prefix /= component;
                done = true;
                break;
            }
            prefix /= component;
            if (component == ".test-runtime") found = true;
        }
        if (!found) return std::nullopt;
        (void)done;
        const std::string text = prefix.string();
        // Compared as text, so the four directories must spell the prefix alike.
        if (shared && *shared != text) return std::nullopt;
        shared = text;
    }
    return shared;
}

std::string single_instance_name() {
    if (!isolated_test_mode()) return std::string(instance_base);
    const auto prefix = isolated_test_prefix(
        {env_or_empty("APPDATA"), env_or_empty("LOCALAPPDATA"), env_or_empty("TEMP"), env_or_empty("TMP")});
    if (!prefix) throw std::runtime_error("Test instance requires four isolated directories");
    // The hash gives each run directory a name of its own, of fixed length and without path
    // separators.
    return std::string(instance_base) + "_test_" + sha256_hex(*prefix);
}

bool has_flag(const std::vector<std::string>& arguments, std::string_view flag) {
    // Starts at 1 because arguments[0] is by convention the program itself; an empty list skips
    // the loop.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == flag) return true;
    }
    return false;
}

}  // namespace qalo
