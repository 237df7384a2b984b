#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

Json search(CommandContext& context, const CommandArgs& args);

}  // namespace qalo
