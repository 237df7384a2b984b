/*
 * Takes provider addresses apart, classifies their hosts and builds the request URL of a model.
 * parse_url and resolve_url both go through curl's own URL parser, so the checks judge the same
 * host the transfer will contact. ParsedUrl carries the pieces, and serialize puts them together
 * again without the fragment. The host tests look only at the text of the host and do no DNS
 * lookup. build_model_endpoint_url joins these steps: model flags, endpoint path, base address,
 * then the gateway path or a plain append.
 */
#include "ai/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "ai/error.hpp"
#include "util/isolated_mode.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

std::optional<std::array<int, 4>> ipv4_octets(std::string_view host) {
    std::array<int, 4> octets{};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= host.size() || host[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        while (at < host.size() && std::isdigit(static_cast<unsigned char>(host[at]))) ++at;
        if (at == start || at - start > 3) return std::nullopt;
        std::from_chars(host.data() + start, host.data() + at, octets[i]);
        if (octets[i] > 255) return std::nullopt;
    }
    if (at != host.size()) return std::nullopt;
    return octets;
}

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
    char* out = nullptr;
    // curl allocates the text, so it is copied and released with curl_free. A part that is absent
    // is reported as an error code and becomes nullopt.
    if (curl_url_get(url, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

bool acceptable_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Sets `text` on `url` (resolved against what it holds) and reads back the parts curl
// will fetch, so that every check sees the address as the transfer does.
std::optional<ParsedUrl> parsed_by_curl(CURLU* url, std::string_view text) {
    // Control characters are refused before c_str() is used; an embedded NUL would otherwise cut
    // the address short and the checks would see only its first part.
    if (!acceptable_text(text)) return std::nullopt;
    // The flag lets curl take schemes it cannot transfer, so limiting the scheme to http or https
    // is left to the callers.
    if (curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    // An IPv6 zone id is refused, because ParsedUrl has no field for it and serialize would lose
    // it.
    if (url_part(url, CURLUPART_ZONEID)) return std::nullopt;
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    ParsedUrl out;
    out.scheme = ascii_lower(*scheme);
    out.host = ascii_lower(*host);
    const auto user = url_part(url, CURLUPART_USER);
    const auto password = url_part(url, CURLUPART_PASSWORD);
    out.has_userinfo = user || password;
    if (out.has_userinfo) out.userinfo = user.value_or("") + (password ? ":" + *password : "");
    if (const auto port = url_part(url, CURLUPART_PORT)) {
        const bool default_port = (out.scheme == "http" && *port == "80") || (out.scheme == "https" && *port == "443");
        if (!default_port) out.port = *port;
    }
    out.path = url_part(url, CURLUPART_PATH).value_or("/");
    if (const auto query = url_part(url, CURLUPART_QUERY)) out.query = "?" + *query;
    // curl drops an empty fragment; a "#" still marks the address as one with a fragment.
    out.has_fragment = url_part(url, CURLUPART_FRAGMENT).has_value() || text.find('#') != std::string_view::npos;
    return out;
}

}  // namespace

// The fragment is left out, since it is not part of a request; has_fragment is the only trace of
// it. The query already holds its leading "?".
std::string ParsedUrl::serialize() const {
    std::string out = scheme + "://";
    if (has_userinfo) out += userinfo + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path.empty() ? "/" : path;
    out += query;
    return out;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Only "scheme://authority…": curl would also take "http:/host" and "http:///host".
    const std::size_t colon = text.find("://");
    // A colon at position 0 means there is no scheme. The caller gets nullopt for each of these
    // forms, as it does for text curl rejects.
    if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 3).starts_with('/')) return std::nullopt;
    const CurlUrl url(curl_url());
    if (!url) return std::nullopt;
    return parsed_by_curl(url.get(), text);
}

// The base is loaded first, so curl resolves a relative reference against it, while an absolute
// one replaces it. The "://" rule of parse_url does not apply to `reference`.
std::optional<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference) {
    const CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.serialize().c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return parsed_by_curl(url.get(), reference);
}

std::string endpoint_origin(const ParsedUrl& url) {
    std::string port = url.port;
    if (port.empty()) port = url.scheme == "https" ? "443" : url.scheme == "http" ? "80" : "";
    return url.scheme + "://" + url.host + ":" + port;
}

std::optional<std::string> endpoint_origin(std::string_view text) {
    const auto url = parse_url(text);
    if (!url) return std::nullopt;
    return endpoint_origin(*url);
}

bool is_local_host(std::string_view host) {
    if (ascii_lower(host) == "localhost") return true;
    // IPv6 hosts keep their brackets here, as curl returns them; a bare "::1" does not match.
    if (host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
    const auto octets = ipv4_octets(host);
    // The whole 127.x.x.x block is loopback, not just 127.0.0.1.
    return octets && (*octets)[0] == 127;
}

bool is_local_endpoint(const ParsedUrl& url) { return !url.host.empty() && is_local_host(url.host); }

bool is_local_endpoint(std::string_view url) {
    const auto parsed = parse_url(url);
    return parsed && is_local_endpoint(*parsed);
}

bool is_private_network_host(std::string_view host) {
    if (is_local_host(host)) return true;
    const std::string name = ascii_lower(host);
    // The length test demands a name before the suffix: ".local" alone has six characters and
    // fails.
    if (name.size() > 6 && name.ends_with(".local")) return true;
    if (const auto o = ipv4_octets(name)) {
        const auto [a, b, c, d] = *o;
        (void)c, (void)d;
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
    }
    if (name.size() > 2 && name.front() == '[') {
        const std::string_view inner = std::string_view(name).substr(1, name.size() - 2);
        // The first two prefixes stand for the unique local range fc00::/7. The other four spell
        // out link-local fe80::/10, which runs from fe80 to febf.
        return inner.starts_with("fc") || inner.starts_with("fd") || inner.starts_with("fe8") ||
               inner.starts_with("fe9") || inner.starts_with("fea") || inner.starts_with("feb");
    }
    return false;
}

std::optional<std::string_view> canonical_endpoint_path(std::string_view protocol) {
    if (protocol == "chat_completions") return "/chat/completions";
    if (protocol == "responses") return "/responses";
    if (protocol == "anthropic_messages") return "/messages";
    return std::nullopt;
}

bool is_gateway_host(const ParsedUrl& url) {
    // User info, a query or a fragment rules an address out, so gateway handling applies only to a
    // plain base address.
    if (url.has_userinfo || !url.query.empty() || url.has_fragment) return false;
    if (url.scheme == "https" && url.host == "opencode.ai" && url.port.empty()) return true;
    // In isolated test mode a local host on whatever port can play the gateway, so the gateway
    // paths can be exercised without the real service.
    return isolated_test_mode() && (url.scheme == "http" || url.scheme == "https") && is_local_host(url.host);
}

// Maps the short and the full base path to the same request path: "/zen", "/zen/" and "/zen/v1"
// with "/responses" all give "/zen/v1/responses". Nullopt means no special handling, and the
// caller appends the endpoint itself. That also happens when the endpoint is not the protocol's
// canonical one.
std::optional<std::string> gateway_request_path(const ParsedUrl& base, std::string_view protocol, std::string_view endpoint_path) {
    if (!is_gateway_host(base)) return std::nullopt;
    std::string path = base.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string gateway;
    if (path == "/zen" || path == "/zen/v1") gateway = "/zen/v1";
    else if (path == "/zen/go" || path == "/zen/go/v1") gateway = "/zen/go/v1";
    else return std::nullopt;
    const auto canonical = canonical_endpoint_path(protocol);
    if (!canonical || *canonical != endpoint_path) return std::nullopt;
    return gateway + std::string(endpoint_path);
}

bool is_gateway_request(std::string_view request_url, std::string_view protocol) {
    const auto url = parse_url(request_url);
    const auto canonical = canonical_endpoint_path(protocol);
    if (!url || !canonical || !is_gateway_host(*url)) return false;
    // Compares against the finished paths that gateway_request_path produces, so the two lists of
    // prefixes must change together.
    return url->path == "/zen/go/v1" + std::string(*canonical) || url->path == "/zen/v1" + std::string(*canonical);
}

std::string build_model_endpoint_url(const ProviderConnection& connection, const ProviderModel& model) {
    // Parsing does not throw here: broken JSON gives a value that is no object, and the flag
    // checks are skipped.
    const Json caps = Json::parse(model.capabilities_json, nullptr, false);
    if (caps.is_object()) {
        const auto is_true = [&](const char* key) { return caps.contains(key) && caps[key].is_boolean() && caps[key].get<bool>(); };
        // Anything except null and false blocks the model, including a string such as a protocol
        // name.
        const bool unsupported_protocol = caps.contains("unsupported_protocol") && !caps["unsupported_protocol"].is_null() &&
                                          !(caps["unsupported_protocol"].is_boolean() && !caps["unsupported_protocol"].get<bool>());
        if (is_true("needs_protocol") || is_true("unsupported") || unsupported_protocol) {
            throw AiError::config("此模型的接入协议尚未确认，请在模型设置中核对协议后再使用");
        }
    }
    const std::string& endpoint = model.endpoint_path;
    // The path must start with a slash, as it is appended to a base stripped of its own. ".." is
    // refused so that the endpoint cannot climb out of the base path.
    if (endpoint.empty() || endpoint.front() != '/' || endpoint.find("..") != std::string::npos) {
        throw AiError::config("模型 endpoint 路径非法");
    }
    std::string_view base = connection.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    auto url = parse_url(base);
    if (!url) throw AiError::config("Provider Base URL 无效");
    if ((url->scheme != "http" && url->scheme != "https") || url->has_userinfo) {
        throw AiError::config("Provider Base URL 必须是无凭据的 http/https URL");
    }
    if (auto gateway = gateway_request_path(*url, model.protocol, endpoint)) {
        url->path = std::move(*gateway);
    } else {
        std::string path = url->path;
        while (!path.empty() && path.back() == '/') path.pop_back();
        url->path = path + endpoint;
    }
    // Runs on the final address, after either branch, so in isolated test mode no other host gets
    // through.
    if (isolated_test_mode() && !is_local_endpoint(*url)) throw AiError::config("隔离测试只允许本地模拟接口");
    return url->serialize();
}

}  // namespace qalo
