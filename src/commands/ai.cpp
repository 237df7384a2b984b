#include "commands/ai.hpp"

#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "ai/catalog.hpp"
#include "ai/provider_store.hpp"
#include "ai/routes.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "platform/credentials.hpp"

namespace qalo {
namespace {

// The one place the provider commands obtain the credential store.
CredentialStore& credentials(CommandContext& context) { return context.app.credentials(); }

}  // namespace

Json list_provider_templates(CommandContext&, const CommandArgs&) {
    Json out = Json::array();
    for (const ProviderTemplate& entry : provider_templates()) out.push_back(provider_template_to_json(entry));
    return out;
}

Json list_ai_task_routes(CommandContext& context, const CommandArgs&) {
    const auto routes = run_db(context.state.db, [](Connection& c) { return load_ai_task_routes(c); });
    Json out = Json::array();
    for (const AiTaskRoute& route : routes) out.push_back(write_ai_task_route(route));
    return out;
}

Json save_ai_task_route(CommandContext& context, const CommandArgs& args) {
    const std::string task_kind = args.text("taskKind");
    const auto model_id = args.opt_int64("providerModelId");
    run_db(context.state.db, [&](Connection& c) { save_ai_task_route_in_db(c, task_kind, model_id); });
    return nullptr;
}

Json provider_has_key(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    return provider_has_stored_key(context.state.db, credentials(context), id);
}

}  // namespace qalo
