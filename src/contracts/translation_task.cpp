/*
 * Runs one translation from the user's input to the final text, raising each refusal along the way
 * as a CommandError, except that of the model's answer, which comes back as text.
 */
#include "contracts/translation_task.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "ai/model_call.hpp"
#include "ai/routes.hpp"
#include "contracts/translation.hpp"
#include "util/command_error.hpp"

namespace qalo {

std::string run_translation_task(SharedConnection& db, CredentialStore& store, std::string_view input,
                                 std::string_view style) {
    // Tested first, so that refused input causes no route lookup, key access or model call.
    if (auto refused = check_translation_input(input)) throw CommandError(*refused);
    const ResolvedTaskRoute route = resolve_translation_route(db);
    const std::optional<std::string> key = task_api_key(&store, route);
    if (!key) throw CommandError("翻译模型未配置 API Key");
    auto prepared = prepare_translation_request(route.model.model_id, input, style);
    if (auto* refused = std::get_if<std::string>(&prepared)) throw CommandError(*refused);
    // Must use the same function and input as prepare_translation_request, or the answer would be
    // checked against another direction than the one requested.
    const bool en_to_zh = is_mostly_non_chinese(input);
    auto answer =
        call_model_with_output_recovery(route.connection, route.model, *key, std::get<ModelRequest>(prepared));
    if (auto* failure = std::get_if<std::string>(&answer)) throw CommandError(*failure);
    return translation_task_result(input, en_to_zh, std::get<ModelResponse>(answer).text);
}

}  // namespace qalo
