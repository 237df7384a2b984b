/*
 * Declares the handlers for AI providers, their models and the task routes. They share one
 * signature, even where a handler uses neither parameter, so a single function pointer type fits
 * them all.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

// Forward declarations are enough because the handlers take both types by reference. Code that
// builds or reads them needs their full headers.
class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json list_provider_templates(CommandContext& context, const CommandArgs& args);
Json list_ai_task_routes(CommandContext& context, const CommandArgs& args);
// Handlers that only change something answer with null; the saves of a provider, connection or
// model answer with the stored record.
Json save_ai_task_route(CommandContext& context, const CommandArgs& args);
Json provider_has_key(CommandContext& context, const CommandArgs& args);
Json list_providers(CommandContext& context, const CommandArgs& args);
Json save_provider(CommandContext& context, const CommandArgs& args);
Json list_provider_connections(CommandContext& context, const CommandArgs& args);
Json save_provider_connection(CommandContext& context, const CommandArgs& args);
Json create_provider_template(CommandContext& context, const CommandArgs& args);
Json delete_provider(CommandContext& context, const CommandArgs& args);
Json list_provider_models(CommandContext& context, const CommandArgs& args);
Json save_provider_model(CommandContext& context, const CommandArgs& args);
Json set_provider_model_enabled(CommandContext& context, const CommandArgs& args);
Json refresh_provider_models(CommandContext& context, const CommandArgs& args);
Json test_provider_connection(CommandContext& context, const CommandArgs& args);
Json test_provider_model(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
