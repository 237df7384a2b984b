/*
 * Prepares hand-edited models for storage and pairs stored models with a protocol recommendation
 * worked out from their connection. A save passes through check_model_save first, which needs no
 * database, and its result goes to save_provider_model, which settles availability and upserts the
 * row. The recommendation is computed on each read and is not among the fields written back.
 */
#include "ai/provider_models.hpp"

#include <nlohmann/json.hpp>

#include "ai/provider_store.hpp"
#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/text_checks.hpp"

namespace qalo {

// The routing member is left out altogether when there is no recommendation, rather than being
// written as null.
Json to_json(const ProviderModelView& view) {
    Json out = Json::object();
    write_provider_model_fields(out, view.model);
    if (view.routing) out["routing"] = to_json(*view.routing);
    return out;
}

ProviderModelView attach_protocol_recommendation(Connection& c, const ProviderModel& model) {
    const auto connection = get_provider_connection(c, model.provider_id);
    if (!connection) throw DbError::not_found("provider_connection");
    return {model, protocol_recommendation(*connection, model.model_id)};
}

std::vector<ProviderModelView> query_provider_model_views(Connection& c, std::optional<std::int64_t> provider_id) {
    const std::vector<ProviderModel> models = query_provider_models(c, provider_id);
    std::vector<ProviderModelView> out;
    out.reserve(models.size());
    // Models arrive grouped by connection: read each connection once.
    std::optional<std::int64_t> current;
    std::optional<ProtocolRecommender> recommend;
    for (const ProviderModel& m : models) {
        // Starts empty, so the first model always loads its connection. Models of providers 1, 1,
        // 2 cause two connection reads; an ungrouped order would stay correct but read more often.
        if (current != m.provider_id) {
            const auto connection = get_provider_connection(c, m.provider_id);
            if (!connection) throw DbError::not_found("provider_connection");
            current = m.provider_id;
            recommend.emplace(*connection);
        }
        out.push_back({m, (*recommend)(m.model_id)});
    }
    return out;
}

ModelSave check_model_save(ModelSave save) {
    save.model_id = require_text(save.model_id, "模型 ID");
    save.display_name = require_text(save.display_name, "模型显示名称");
    save.endpoint_path = require_text(save.endpoint_path, "模型 endpoint");
    check_model_endpoint_path(save.endpoint_path);
    // Parsing without exceptions yields a discarded value for malformed text, which is not an
    // object. One test therefore refuses both broken JSON and valid JSON of another kind, such as
    // a list.
    nlohmann::json caps = nlohmann::json::parse(save.capabilities_json.value_or("{}"), nullptr, false);
    if (!caps.is_object()) throw Refusal("ai.capabilities_invalid", "模型能力必须是有效 JSON 对象");
    for (const char* marker : {"needs_protocol", "unsupported_protocol", "protocol_from_remote"}) caps.erase(marker);
    // The stored text is the re-serialized object, so the caller's spacing is lost and keys come
    // out sorted.
    save.capabilities_json = caps.dump();
    return save;
}

ProviderModelView save_provider_model(Connection& c, const ModelSave& s) {
    if (!get_provider_connection(c, s.provider_id)) throw DbError::not_found("provider_connection");
    bool available = s.available;
    if (s.confirm_available) {
        available = true;
    } else {
        // The upsert overwrites available, so the stored value has to be carried over by hand.
        // With false stored and true in the save, the result stays false unless confirm_available
        // is set; the save's own value counts only for a model not stored yet.
        for (const ProviderModel& m : query_provider_models(c, s.provider_id)) {
            if (m.model_id == s.model_id) {
                available = m.available;
                break;
            }
        }
    }
    ModelFields f;
    f.provider_id = s.provider_id;
    f.model_id = s.model_id;
    f.display_name = s.display_name;
    f.protocol = s.protocol;
    f.endpoint_path = s.endpoint_path;
    f.capabilities_json = s.capabilities_json.value_or("{}");
    f.source = "manual";
    f.enabled = s.enabled;
    f.available = available;
    return attach_protocol_recommendation(c, upsert_provider_model(c, f));
}

}  // namespace qalo
