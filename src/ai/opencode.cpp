/*
 * Recognises an OpenCode gateway from a connection's base URL and suggests a protocol for one of
 * its models. The URL's host and path pick an offer, the offer's kind picks a built-in template,
 * and the template's models become an index that each lookup searches. A small table then adds
 * other protocols that a few models also accept. An address, template or model that isn't
 * recognised gives an empty result, not an error.
 */
#include "ai/opencode.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/catalog.hpp"

namespace qalo {
namespace {

constexpr std::string_view default_note = "按当前官方模型目录推荐协议；手动保存的协议和端点会继续生效。";

// One row covers several models of one gateway that share the same extra protocols and note. The
// recommended protocol isn't kept here; it comes from the template.
struct Alternatives {
    std::string_view gateway;
    std::vector<std::string_view> models;
    std::vector<std::string_view> protocols;
    std::string_view note;
};

const std::vector<Alternatives>& alternatives() {
    static const std::vector<Alternatives> table = {
        {"opencode_go",
         {"qwen3.7-max", "qwen3.8-max", "qwen3.6-plus", "qwen3.7-plus", "minimax-m2.7"},
         {"chat_completions"},
         "推荐当前官方 Messages 入口；Reasonix 锁定的 Pi 目录另列 Chat Completions 兼容入口，可手动选择。"},
        {"opencode_go",
         {"deepseek-v4-flash"},
         {"anthropic_messages", "responses"},
         "推荐 Chat Completions；Reasonix 另列 Messages 和 Responses 兼容入口，可手动选择。"},
    };
    return table;
}

}  // namespace

// Trailing slashes are dropped and the version is optional, so "/zen/go/" becomes "/zen/go" and
// gives opencode_go with "/zen/go/v1". Paths must then match whole: "/zen/v2" is no offer.
std::optional<GatewayOffer> gateway_of_base_url(const ParsedUrl& url) {
    if (!is_gateway_host(url)) return std::nullopt;
    std::string_view path = url.path;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path == "/zen" || path == "/zen/v1") return GatewayOffer{"opencode_zen", "/zen/v1"};
    if (path == "/zen/go" || path == "/zen/go/v1") return GatewayOffer{"opencode_go", "/zen/go/v1"};
    return std::nullopt;
}

// Either the offer and its index are both set, or offer_ is empty and every lookup returns
// nothing. The index holds views and pointers into the template's own models, so the template must
// outlive this object.
ProtocolRecommender::ProtocolRecommender(const ProviderConnection& connection) {
    const auto url = parse_url(connection.base_url);
    if (url) offer_ = gateway_of_base_url(*url);
    if (!offer_) return;
    const ProviderTemplate* t = template_by_kind(offer_->kind);
    if (!t) {
        offer_.reset();
        return;
    }
    docs_url_ = std::string(t->docs_url);
    for (const TemplateModel& m : t->models) listed_.try_emplace(m.model_id, &m);  // the first listing counts
}

std::optional<ProtocolRecommendation> ProtocolRecommender::operator()(std::string_view model_id) const {
    if (!offer_) return std::nullopt;
    const auto it = listed_.find(model_id);
    // A listed model whose protocol has no canonical endpoint path is treated like an unlisted
    // one.
    if (it == listed_.end() || !canonical_endpoint_path(it->second->protocol)) return std::nullopt;
    const TemplateModel& listed = *it->second;
    ProtocolRecommendation out;
    out.recommended_protocol = std::string(listed.protocol);
    // The recommended option goes in first and carries the template's own endpoint path; the
    // alternatives below use the canonical path of their protocol.
    out.options.push_back({out.recommended_protocol, std::string(listed.endpoint_path), true});
    out.note = std::string(default_note);
    // The vendor's own pages; the compatibility lists are noted beside them.
    out.source_url = docs_url_;
    for (const Alternatives& a : alternatives()) {
        if (a.gateway != offer_->kind) continue;
        if (std::find(a.models.begin(), a.models.end(), model_id) == a.models.end()) continue;
        for (const std::string_view protocol : a.protocols) {
            // The path is dereferenced unchecked, so each protocol in the table must be one that
            // canonical_endpoint_path knows.
            out.options.push_back({std::string(protocol), std::string(*canonical_endpoint_path(protocol)), false});
        }
        out.note = std::string(a.note);
    }
    return out;
}

std::optional<ProtocolRecommendation> protocol_recommendation(const ProviderConnection& connection,
                                                              std::string_view model_id) {
    return ProtocolRecommender(connection)(model_id);
}

Json to_json(const ProtocolRecommendation& r) {
    Json options = Json::array();
    for (const ProtocolOption& o : r.options) {
        Json option = Json::object();
        option["protocol"] = o.protocol;
        option["endpoint_path"] = o.endpoint_path;
        option["recommended"] = o.recommended;
        options.push_back(std::move(option));
    }
    Json out = Json::object();
    out["recommended_protocol"] = r.recommended_protocol;
    out["options"] = std::move(options);
    out["note"] = r.note;
    out["source_url"] = r.source_url;
    return out;
}

}  // namespace qalo
