/*
 * Declares the classification memory commands for the command table, with the argument types
 * forward declared to keep the header light.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json list_classification_memories(CommandContext& context, const CommandArgs& args);
Json get_classification_memory_stats(CommandContext& context, const CommandArgs& args);
Json edit_classification_memory(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
