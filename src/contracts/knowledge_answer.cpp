/*
 * Sends one prepared question to a model and judges the reply. request_knowledge_answer goes from
 * route to key to call, and a failure in one of them ends it with text in the string alternative.
 * A reply that arrives is returned even if check_knowledge_answer rejects it; the rejection
 * travels as the note beside the text. That check picks a validator by kind, and the expert kind
 * adds two rules drawn from the input and the pack.
 */
#include "contracts/knowledge_answer.hpp"

#include <nlohmann/json.hpp>

#include "ai/error.hpp"
#include "ai/model_call.hpp"
#include "ai/routes.hpp"
#include "contracts/expert_organization.hpp"
#include "contracts/workbench_answer.hpp"
#include "db/error.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

// Runs the contract validator first, since the two later rules read the parsed KolOutput. With
// only work 7 among the pack's sources, an action for work 8 is refused, while one without a
// work_id passes.
std::optional<std::string> check_expert_organization(std::string_view text, const EvidencePack& pack,
                                                     const Json& input) {
    auto checked = validate_expert_organization_output(text, pack);
    if (auto* message = std::get_if<std::string>(&checked)) return *message;
    const KolOutput& output = std::get<KolOutput>(checked);
    // An input without a purpose skips this rule, so its actions may be filled.
    const auto purpose = input.find("purpose");
    if (purpose != input.end() && *purpose == "prepare" && !output.actions.empty()) return "会前准备的 actions 必须为空";
    for (const Action& action : output.actions) {
        if (!action.work_id) continue;
        bool offered = false;
        for (const Evidence& source : pack.sources) {
            // Kind is compared as well as id, so a source of another kind with the same id does
            // not count.
            offered = offered || (source.kind == "work" && source.entity_id == *action.work_id);
        }
        if (!offered) return "后续动作引用了未提供的项目";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_knowledge_answer(KnowledgeAnswerKind kind, std::string_view text,
                                                  const EvidencePack& pack, const Json& input) {
    if (kind == KnowledgeAnswerKind::expert_organization) return check_expert_organization(text, pack, input);
    auto checked = validate_workbench_answer(text, pack);
    if (auto* message = std::get_if<std::string>(&checked)) return *message;
    return std::nullopt;
}

std::variant<KnowledgeAnswer, std::string> request_knowledge_answer(SharedConnection& db, CredentialStore& store,
                                                                    std::string_view route_name, std::string_view system,
                                                                    const Json& input, const EvidencePack& pack,
                                                                    KnowledgeAnswerKind kind) {
    ResolvedTaskRoute route;
    try {
        route = resolve_task_route(db, route_name);
    } catch (const Refusal& e) {
        return e.message();
    } catch (const DbError& e) {
        return std::string(e.what());
    }
    std::optional<std::string> key;
    try {
        key = task_api_key(&store, route);
    } catch (const AiError& e) {
        return format_ai_error(e);
    }
    if (!key) return std::string("请在模型设置中填写 API Key");
    ModelRequest request;
    request.model = route.model.model_id;
    request.system = std::string(system);
    // Bytes that are not UTF-8 become replacement characters; a plain dump would throw instead,
    // and nothing here catches that.
    request.messages.push_back(ChatMessage{"user", input.dump(-1, ' ', false, Json::error_handler_t::replace)});
    request.temperature = 0.1F;
    request.max_output_tokens = 8000;
    request.context = new_model_request_context();
    auto answer = call_model_with_output_recovery(route.connection, route.model, *key, request);
    if (auto* failure = std::get_if<std::string>(&answer)) return std::move(*failure);
    KnowledgeAnswer out{std::get<ModelResponse>(answer).text, std::nullopt};
    out.note = check_knowledge_answer(kind, out.text, pack, input);
    return out;
}

}  // namespace qalo
