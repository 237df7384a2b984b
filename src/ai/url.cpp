#include "ai/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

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

bool valid_host_char(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c >= 0x80;
}

}  // namespace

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
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    ParsedUrl url;
    for (const char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = ascii_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    const std::size_t authority_end = rest.find_first_of("/?\\");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.has_userinfo = true;
        url.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        for (const char c : host.substr(1, host.size() - 2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        }
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return std::nullopt;
    } else {
        const std::size_t port_colon = authority.rfind(':');
        host = authority.substr(0, port_colon);
        authority = port_colon == std::string_view::npos ? std::string_view() : authority.substr(port_colon);
        for (const char c : host) {
            if (!valid_host_char(static_cast<unsigned char>(c))) return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;
    url.host = ascii_lower(host);
    if (!authority.empty()) {  // ":" and digits
        const std::string_view port = authority.substr(1);
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
        if (!port.empty()) {
            int value = 0;
            std::from_chars(port.data(), port.data() + port.size(), value);
            if (value > 65535) return std::nullopt;
            const bool default_port = (url.scheme == "http" && value == 80) || (url.scheme == "https" && value == 443);
            if (!default_port) url.port = std::to_string(value);
        }
    }
    const std::size_t question = rest.find('?');
    std::string path(rest.substr(0, question));
    std::replace(path.begin(), path.end(), '\\', '/');
    url.path = path;
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question));
    return url;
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
    if (host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
    const auto octets = ipv4_octets(host);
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
    if (name.size() > 6 && name.ends_with(".local")) return true;
    if (const auto o = ipv4_octets(name)) {
        const auto [a, b, c, d] = *o;
        (void)c, (void)d;
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
    }
    if (name.size() > 2 && name.front() == '[') {
        const std::string_view inner = std::string_view(name).substr(1, name.size() - 2);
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
    if (url.has_userinfo || !url.query.empty() || url.has_fragment) return false;
    if (url.scheme == "https" && url.host == "opencode.ai" && url.port.empty()) return true;
    return isolated_test_mode() && (url.scheme == "http" || url.scheme == "https") && is_local_host(url.host);
}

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
    return url->path == "/zen/go/v1" + std::string(*canonical) || url->path == "/zen/v1" + std::string(*canonical);
}

std::string build_model_endpoint_url(const ProviderConnection& connection, const ProviderModel& model) {
    const Json caps = Json::parse(model.capabilities_json, nullptr, false);
    if (caps.is_object()) {
        const auto is_true = [&](const char* key) { return caps.contains(key) && caps[key].is_boolean() && caps[key].get<bool>(); };
        const bool unsupported_protocol = caps.contains("unsupported_protocol") && !caps["unsupported_protocol"].is_null() &&
                                          !(caps["unsupported_protocol"].is_boolean() && !caps["unsupported_protocol"].get<bool>());
        if (is_true("needs_protocol") || is_true("unsupported") || unsupported_protocol) {
            throw AiError::config("此模型的接入协议尚未确认，请在模型设置中核对协议后再使用");
        }
    }
    const std::string& endpoint = model.endpoint_path;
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
    if (isolated_test_mode() && !is_local_endpoint(*url)) throw AiError::config("隔离测试只允许本地模拟接口");
    return url->serialize();
}

}  // namespace qalo
