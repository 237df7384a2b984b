#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"

// Request URLs of model calls, read by libcurl's URL parser (so what is checked is what
// the transfer fetches), and the one rule of what counts as a local endpoint.
namespace qalo {

struct ParsedUrl {
    std::string scheme;    // lower case
    std::string userinfo;  // as written, without "@"
    bool has_userinfo = false;
    std::string host;      // lower case; an IPv6 address keeps its brackets
    std::string port;      // digits, empty when none
    std::string path;      // begins with "/" or is empty
    std::string query;     // with its "?", empty when none
    bool has_fragment = false;

    std::string serialize() const;
};

// None when the text is not an absolute URL with a host. The host comes as curl reads
// it: lower case, numeric IPv4 forms ("127.1", "2130706433") written as dotted quads.
std::optional<ParsedUrl> parse_url(std::string_view text);
// `reference` (absolute or relative) resolved against `base`, dot segments removed.
std::optional<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference);

// "scheme://host:port" with the scheme's default port written out; none for text
// that is not an absolute URL.
std::optional<std::string> endpoint_origin(std::string_view text);
std::string endpoint_origin(const ParsedUrl& url);

// "localhost" in any letter case, 127.0.0.0/8, or [::1].
bool is_local_host(std::string_view host);
bool is_local_endpoint(const ParsedUrl& url);
bool is_local_endpoint(std::string_view url);
// Loopback, or an address of the user's own network (10/8, 172.16/12, 192.168/16,
// 169.254/16, fc00::/7, fe80::/10, "*.local"): where a key may travel over plain http.
bool is_private_network_host(std::string_view host);

// The OpenCode gateway: its host (https, no port; or a local host in isolated
// test mode), base paths "/zen[/v1]" and "/zen/go[/v1]".
bool is_gateway_host(const ParsedUrl& url);
std::optional<std::string> gateway_request_path(const ParsedUrl& base, std::string_view protocol, std::string_view endpoint_path);
bool is_gateway_request(std::string_view request_url, std::string_view protocol);
std::optional<std::string_view> canonical_endpoint_path(std::string_view protocol);

// The request URL of one model of a connection. Throws AiError::config.
std::string build_model_endpoint_url(const ProviderConnection& connection, const ProviderModel& model);

}  // namespace qalo
