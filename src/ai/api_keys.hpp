#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"

// Provider API keys, kept only in the credential store under service "QaloDesktop"
// and the connection's credential_ref. Every failure here is AiError::credential,
// except the base-URL check (AiError::api). A key never enters an error text.
namespace qalo {

class CredentialStore;
class SharedConnection;

inline constexpr std::string_view provider_credential_service = "QaloDesktop";

// None only when the store holds nothing for the account; a failing store is an
// error, never "no key".
std::optional<std::string> read_provider_api_key(CredentialStore& store, std::string_view account);
// The checks of a key text alone (CR, LF, NUL, length), so a command can refuse a key
// before it writes anything. Throws AiError::credential.
void check_provider_api_key(std::string_view key);
// Refuses CR, LF and NUL (the key travels in a request header) and keys over the
// store's limits, before the store is called.
void write_provider_api_key(CredentialStore& store, std::string_view account, std::string_view key);
// An account holding nothing counts as success; a failing store is reported.
void delete_provider_api_key(CredentialStore& store, std::string_view account);
// The key a request for this connection carries: empty for auth mode "none"
// (the store is not touched), otherwise the stored key.
std::optional<std::string> get_provider_api_key(CredentialStore& store, const ProviderConnection& connection);

// The key every model call carries in isolated test mode instead of a stored one.
std::string isolated_test_api_key();

// QALO_ISOLATED_TEST is exactly "1"; read afresh at every call.
// In isolated test mode only 127.0.0.1, localhost and [::1] (as written) pass.
void check_isolated_base_url(std::string_view base_url);

// A request header value may hold no CR, LF or NUL. Throws AiError::config naming
// the header, never the value.
void check_header_value(std::string_view header_name, std::string_view value);

// Whether a key (even an empty one) is stored for the connection; false when the
// connection does not exist. A failing read is an error, not false.
bool provider_has_stored_key(SharedConnection& db, CredentialStore& store, std::int64_t id);

}  // namespace qalo
