#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/provider.hpp"
#include "ai/url.hpp"

// The OpenCode gateway's two offers and the protocol each of their models is best
// reached by. A recommendation only describes; the stored protocol is what calls use.
namespace qalo {

struct TemplateModel;

struct GatewayOffer {
    std::string_view kind;  // template kind: "opencode_zen" or "opencode_go"
    std::string_view path;  // "/zen/v1" or "/zen/go/v1"
};

std::optional<GatewayOffer> gateway_of_base_url(const ParsedUrl& url);

struct ProtocolOption {
    std::string protocol;
    std::string endpoint_path;
    bool recommended = false;
};

struct ProtocolRecommendation {
    std::string recommended_protocol;
    std::vector<ProtocolOption> options;
    std::string note;
    std::string source_url;
};

std::optional<ProtocolRecommendation> protocol_recommendation(const ProviderConnection& connection,
                                                              std::string_view model_id);

// The same rule for many models of one connection: the address is read once.
class ProtocolRecommender {
public:
    explicit ProtocolRecommender(const ProviderConnection& connection);
    std::optional<ProtocolRecommendation> operator()(std::string_view model_id) const;

private:
    std::optional<GatewayOffer> offer_;
    std::unordered_map<std::string_view, const TemplateModel*> listed_;
    std::string docs_url_;
};

Json to_json(const ProtocolRecommendation& recommendation);

}  // namespace qalo
