#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What runs before the shell exists: the wait for a restarting predecessor, the
// browser switches and the single-instance name.
namespace qalo {

// The pid of "--restore-wait-pid=<pid>": an optional '+', digits, within 32 bits.
std::optional<std::uint32_t> parse_restart_pid(std::string_view value);

// Waits for the process named by the first "--restore-wait-pid=" argument; the
// error text when the wait failed, none when there is nothing to wait for or it ended.
std::optional<std::string> wait_for_restore_restart(const std::vector<std::string>& arguments);

// Appends " --disable-gpu" and " --renderer-process-limit=1" unless present.
std::string rewrite_browser_arguments(std::string_view value);

// The folder prefix up to and including the run directory below ".test-runtime",
// shared by all four isolated test directories; none when they do not agree.
std::optional<std::string> isolated_test_prefix(const std::array<std::string, 4>& directories);

// "QaloDesktop_SingleInstance_v1", with "_test_<sha256 of the prefix>" in isolated
// test mode. Throws std::runtime_error("Test instance requires four isolated directories").
std::string single_instance_name();

bool has_flag(const std::vector<std::string>& arguments, std::string_view flag);

}  // namespace qalo
