#pragma once
#include <span>

#include "ipc/dispatcher.hpp"

namespace qalo::commands {

// Every registered IPC command, grouped by domain.
std::span<const CommandSpec> command_table();

}  // namespace qalo::commands
