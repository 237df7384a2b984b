#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/opencode.hpp"
#include "ai/provider.hpp"

// The models of a connection as the user keeps them by hand, and the views the front
// end receives: the stored model plus, on gateway connections, its protocol routing.
namespace qalo {

class Connection;

struct ProviderModelView {
    ProviderModel model;
    std::optional<ProtocolRecommendation> routing;
};
Json to_json(const ProviderModelView& view);

ProviderModelView attach_protocol_recommendation(Connection& c, const ProviderModel& model);

// All models, or one connection's; an unknown connection gives an empty list.
std::vector<ProviderModelView> query_provider_model_views(Connection& c, std::optional<std::int64_t> provider_id);

struct ModelSave {
    std::int64_t provider_id = 0;
    std::string model_id;
    std::string display_name;
    std::string protocol;
    std::string endpoint_path;
    std::optional<std::string> capabilities_json;
    bool enabled = false;
    bool available = false;
    bool confirm_available = false;
};

// The checks that need no database; throws CommandError. Returns the save with trimmed
// texts and the capabilities without the protocol markers, as stored text.
ModelSave check_model_save(ModelSave save);
// A hand-kept model: source "manual"; `available` kept unless confirmed. Throws DbError.
ProviderModelView save_provider_model(Connection& c, const ModelSave& checked);

}  // namespace qalo
