/*
 * Declares the search handler; its parameter types need only forward declarations here.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json search(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
