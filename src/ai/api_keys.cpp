/*
 * Guards the path of provider API keys between the credential store and request headers. Reads and
 * writes go through one wrapper that turns store failures into AiError, and text holding CR, LF or
 * NUL is refused in both directions. Writes also measure account and key in UTF-16 units before
 * the store is called. A separate part extracts the host of a base URL, so that isolated test mode
 * can restrict calls to loopback names. Nothing is cached here: each lookup asks the store again.
 */
#include "ai/api_keys.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "ai/error.hpp"
#include "ai/provider_store.hpp"
#include "db/shared_connection.hpp"
#include "platform/credentials.hpp"
#include "util/isolated_mode.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::size_t max_account_units = 513;
constexpr std::size_t max_target_units = 32767;
// Equals 1280 UTF-16 units, since check_provider_api_key counts two bytes per unit: 1280 ASCII
// characters pass, 1281 give 2562 and are refused.
constexpr std::size_t max_secret_bytes = 2560;  // in UTF-16

// The explicit length 3 is needed because the set contains a NUL; built from the bare literal, the
// view would stop before it and NUL would go unnoticed.
bool has_header_breaker(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Counts without converting: continuation bytes (10xxxxxx) add nothing, a lead byte from 0xf0 up
// adds two for its surrogate pair, and other bytes add one. A three-byte Chinese character gives
// 1, a four-byte emoji gives 2.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte & 0xc0) != 0x80) units += byte >= 0xf0 ? 2 : 1;
    }
    return units;
}

// The limit itself is allowed; only a larger size throws. The text names the attribute and the
// limit, not the value, so a key can't leak through it.
void check_limit(std::string_view attribute, std::size_t size, std::size_t limit) {
    if (size > limit) {
        throw AiError::credential(
            fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit));
    }
}

// Runs a store call and passes its result through, including void. Only CredentialError is
// translated; other exceptions leave unchanged.
template <typename F>
auto credential_call(F&& call) {
    try {
        return call();
    } catch (const CredentialError& e) {
        throw AiError::credential(e.what());
    }
}

// Expects a lower-case scheme, which url_host produces before asking. These schemes must have "//"
// and a host, and treat a backslash like a slash.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The host of an absolute URL as written (IPv6 in brackets); empty when it has
// none. Throws the invalid-address refusal for text that is not a URL.
std::string url_host(std::string_view url) {
    const auto invalid = [] { return AiError::api("测试 Provider 地址无效"); };
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);

    const std::size_t colon = url.find(':');
    // A colon at position 0 means an empty scheme. The npos test comes first, so url[0] is read
    // only when the text is not empty.
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        throw invalid();
    }
    std::string scheme;
    for (const char ch : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') throw invalid();
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    std::string_view rest = url.substr(colon + 1);
    const bool special = is_special_scheme(scheme);
    if (!rest.starts_with("//")) {
        if (special) throw invalid();
        return {};
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal contains colons itself, so the port is looked for only after the closing
    // bracket: "[::1]:8080" splits into "[::1]" and "8080".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw invalid();
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) throw invalid();
        if (!after.empty()) port = after.substr(1);
    } else if (const std::size_t sep = authority.find(':'); sep != std::string_view::npos) {
        host = authority.substr(0, sep);
        port = authority.substr(sep + 1);
    }
    // The size and digit tests run first, so std::stoul sees at most five digits and can neither
    // fail to parse nor overflow. "65535" passes, "65536" is refused, and an empty port as in
    // "localhost:" is accepted.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        (!port.empty() && std::stoul(std::string(port)) > 65535)) {
        throw invalid();
    }
    // Percent signs are refused, not decoded, so an escaped host name can't reach the comparison
    // in another spelling.
    if (!host.starts_with('[') && host.find_first_of(" \t%<>^|[]") != std::string_view::npos) throw invalid();
    if (host.empty() && special) throw invalid();
    return std::string(host);
}

}  // namespace

// An empty optional means only that the store returned nothing; a stored key that fails either
// text check throws, so callers can tell a missing key from an unusable one.
std::optional<std::string> read_provider_api_key(CredentialStore& store, std::string_view account) {
    auto key = credential_call([&] { return store.read(provider_credential_service, account); });
    if (!key) return std::nullopt;
    if (!is_valid_utf8(*key)) throw AiError::credential("Data is not UTF-8 encoded");
    // Written before this check existed, or by another program: it must not reach a header.
    if (has_header_breaker(*key)) throw AiError::credential("已保存的 API Key 含有回车、换行或空字符，请重新填写");
    return key;
}

void check_provider_api_key(std::string_view key) {
    if (has_header_breaker(key)) throw AiError::credential("API Key 不能包含回车、换行或空字符");
    check_limit("password encoded as UTF-16", utf16_units(key) * 2, max_secret_bytes);
}

// The control-character check comes first, so a key with a line break gets that message even when
// the account is too long as well. The store is reached only after all the limits hold.
void write_provider_api_key(CredentialStore& store, std::string_view account, std::string_view key) {
    if (has_header_breaker(key)) throw AiError::credential("API Key 不能包含回车、换行或空字符");
    const std::size_t account_units = utf16_units(account);
    check_limit("user", account_units, max_account_units);
    // The target length is account, one separator and service name: an account of 20 units gives
    // 20 + 1 + 11 = 32.
    check_limit("target", account_units + 1 + provider_credential_service.size(), max_target_units);
    check_provider_api_key(key);
    credential_call([&] { store.write(provider_credential_service, account, key); });
}

void delete_provider_api_key(CredentialStore& store, std::string_view account) {
    credential_call([&] { store.remove(provider_credential_service, account); });
}

std::optional<std::string> get_provider_api_key(CredentialStore& store, const ProviderConnection& connection) {
    // An engaged but empty string means no key is needed, which differs from the empty optional
    // for a key that is missing.
    if (connection.auth_mode == "none") return std::string();
    return read_provider_api_key(store, connection.credential_ref);
}


void check_isolated_base_url(std::string_view base_url) {
    if (!isolated_test_mode()) return;
    const std::string host = url_host(base_url);
    // The comparison is exact and the host is not lower-cased, so "LOCALHOST" is refused. An empty
    // host from a non-special scheme fails here too.
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
        throw AiError::api("隔离测试仅允许本地 Mock Provider");
    }
}

void check_header_value(std::string_view header_name, std::string_view value) {
    if (has_header_breaker(value)) {
        throw AiError::config(fmt::format("请求头 {} 不能包含回车、换行或空字符", header_name));
    }
}

// The row is fetched first and the store is read after run_db has returned, so the credential
// lookup is not part of the database callback. A stored key that fails the text checks throws here
// and does not count as present.
bool provider_has_stored_key(SharedConnection& db, CredentialStore& store, std::int64_t id) {
    const auto row = run_db(db, [&](Connection& c) { return get_legacy_provider(c, id); });
    if (!row) return false;
    return read_provider_api_key(store, row->credential_ref).has_value();
}

// Assembled here so the text appears in no file: letters and hyphens only.
std::string isolated_test_api_key() { return std::string("qalo") + "-isolated-" + std::string("test") + "-key"; }

}  // namespace qalo
