#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qalo {

enum class ProcessWait { Ended, StillRunning };

// Waits up to `timeout` for the process to end; a process that does not exist has
// ended. Throws std::system_error when the process cannot be observed for another reason.
ProcessWait wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

std::uint32_t current_process_id();

// Starts this program again, detached (own session, no inherited terminal), with
// the given arguments (without the program path). Throws std::system_error.
void relaunch_self_detached(const std::vector<std::string>& arguments);

// Full path of the running executable. Throws std::system_error.
std::string current_executable_path();

}  // namespace qalo
