/*
 * Translates the AI provider, model and route commands into calls on the provider code and its
 * results into JSON. Plain reads and writes go through run_db with a Connection. Work that also
 * needs the credential store gets the database handle itself, so the called function decides when
 * to use a connection. Arguments are read before that work starts, so one that cannot be read
 * stops the command with nothing changed.
 */
#include "commands/ai.hpp"

#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "ai/catalog.hpp"
#include "ai/model_refresh.hpp"
#include "ai/provider_connections.hpp"
#include "ai/provider_models.hpp"
#include "ai/provider_store.hpp"
#include "ai/provider_tests.hpp"
#include "ai/routes.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "platform/credentials.hpp"

namespace qalo::commands {
namespace {

// The one place the provider commands obtain the credential store.
CredentialStore& credentials(CommandContext& context) { return context.app.credentials(); }

// Gives json_array_of one definite function to call; to_json is overloaded, so its bare name could
// not be passed.
Json model_view(const ProviderModelView& view) { return to_json(view); }

}  // namespace

Json list_provider_templates(CommandContext&, const CommandArgs&) {
    Json out = Json::array();
    for (const ProviderTemplate& entry : provider_templates()) out.push_back(to_json(entry));
    return out;
}

Json list_ai_task_routes(CommandContext& context, const CommandArgs&) {
    // The rows are fetched inside run_db and turned into JSON only after it has returned.
    return json_array_of(run_db(context.state.db, [](Connection& c) { return query_ai_task_routes(c); }), write_ai_task_route);
}

Json save_ai_task_route(CommandContext& context, const CommandArgs& args) {
    // The task kind is required, while a missing model id travels on as an empty optional.
    const std::string task_kind = args.text("taskKind");
    const auto model_id = args.opt_int64("providerModelId");
    // This handler's own name hides the outer function, which is found through its Connection
    // argument; the two differ in their parameters.
    run_db(context.state.db, [&](Connection& c) { save_ai_task_route(c, task_kind, model_id); });
    return nullptr;
}

Json provider_has_key(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // The reply carries only the result of the lookup; the handler never handles the key itself.
    return provider_has_stored_key(context.state.db, credentials(context), id);
}

Json list_providers(CommandContext& context, const CommandArgs&) {
    return json_array_of(run_db(context.state.db, [](Connection& c) { return query_legacy_providers(c); }),
                    write_provider_settings);
}

Json save_provider(CommandContext& context, const CommandArgs& args) {
    // Filled by position, so the order must follow the fields of LegacySave. Four texts stand side
    // by side, and swapping two of them would still compile.
    LegacySave save{args.opt_int64("id"),    args.text("displayName"), args.text("providerType"),
                    args.text("baseUrl"),    args.text("model"),       args.boolean("enabled"),
                    args.opt_text("apiKey")};
    return write_provider_settings(qalo::save_provider(context.state.db, credentials(context), save));
}

Json list_provider_connections(CommandContext& context, const CommandArgs&) {
    // The function fits run_db without a lambda, and its refresh and query share one run_db call,
    // so the list is read after the refresh.
    return json_array_of(run_db(context.state.db, refresh_template_models_and_query_connections), write_provider_connection);
}

Json save_provider_connection(CommandContext& context, const CommandArgs& args) {
    // Also filled by position. The optional texts stay empty when not given, which lets the save
    // tell a missing value from an empty text.
    ConnectionSave save{args.opt_int64("id"),         args.text("displayName"),     args.opt_text("providerType"),
                        args.text("baseUrl"),         args.opt_text("legacyModel"), args.opt_text("templateKind"),
                        args.opt_text("authMode"),    args.opt_text("modelsEndpoint"), args.boolean("enabled"),
                        args.opt_text("apiKey")};
    return write_provider_connection(qalo::save_provider_connection(context.state.db, credentials(context), save));
}

Json create_provider_template(CommandContext& context, const CommandArgs& args) {
    // Only the template kind is required. An omitted key, enabled flag or name is handed on as
    // missing rather than replaced by a default here.
    TemplateCreate create{args.text("templateKind"), args.opt_text("apiKey"), args.opt_boolean("enabled"),
                          args.opt_text("displayName")};
    return write_provider_connection(qalo::create_provider_template(context.state.db, credentials(context), create));
}

Json delete_provider(CommandContext& context, const CommandArgs& args) {
    qalo::delete_provider(context.state.db, credentials(context), args.int64("id"));
    return nullptr;
}

Json list_provider_models(CommandContext& context, const CommandArgs& args) {
    // Without a provider id the query receives an empty optional instead of the command failing.
    const auto provider_id = args.opt_int64("providerId");
    return json_array_of(
        run_db(context.state.db, [&](Connection& c) { return query_provider_model_views(c, provider_id); }), model_view);
}

Json save_provider_model(CommandContext& context, const CommandArgs& args) {
    // An omitted confirmAvailable counts as false, so a caller must confirm explicitly.
    ModelSave save{args.int64("providerId"), args.text("modelId"),   args.text("displayName"),
                   args.text("protocol"),    args.text("endpointPath"), args.opt_text("capabilitiesJson"),
                   args.boolean("enabled"),  args.boolean("available"), args.opt_boolean("confirmAvailable").value_or(false)};
    (void)args.opt_text("source");  // accepted and ignored: a hand save is always "manual"
    // Checked before the database is touched. Only the returned copy is stored; `save` has been
    // moved from and must not be read again.
    const ModelSave checked = check_model_save(std::move(save));
    return to_json(run_db(context.state.db, [&](Connection& c) { return save_provider_model(c, checked); }));
}

Json set_provider_model_enabled(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const bool enabled = args.boolean("enabled");
    run_db(context.state.db, [&](Connection& c) { update_provider_model_enabled(c, id, enabled); });
    // Null carries no new state, so a caller that wants the stored row has to list the models
    // again.
    return nullptr;
}

Json refresh_provider_models(CommandContext& context, const CommandArgs& args) {
    // Gets the database handle and not a Connection, so the refresh is not bound to a single
    // run_db call.
    return to_json(qalo::refresh_provider_models(context.state.db, credentials(context), args.int64("providerId")));
}

Json test_provider_connection(CommandContext& context, const CommandArgs& args) {
    return qalo::test_provider_connection(context.state.db, credentials(context), args.int64("id"));
}

Json test_provider_model(CommandContext& context, const CommandArgs& args) {
    // The argument is the id of the model row, unlike the connection test, whose "id" names the
    // provider.
    return qalo::test_provider_model(context.state.db, credentials(context), args.int64("providerModelId"));
}

}  // namespace qalo::commands
