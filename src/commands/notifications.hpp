/*
 * Declares three handlers that take a context and arguments and return Json. Forward declarations
 * suffice because both parameters are references.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json set_notifications_enabled(CommandContext& context, const CommandArgs& args);
Json set_reminder_lead_minutes(CommandContext& context, const CommandArgs& args);
Json check_reminders_now(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
