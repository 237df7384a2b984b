#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Secrets addressed by service and account. The interface is all the core sees:
// core code receives a CredentialStore& and never meets libsecret. No store writes
// a secret to a file, a log line or an error text.
namespace qalo {

// A store's refusal; what() is the failure text, never the secret.
class CredentialError : public std::runtime_error {
public:
    explicit CredentialError(const std::string& text) : std::runtime_error(text) {}
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // None when nothing is stored under the address. Throws CredentialError.
    virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
    // Replaces whatever the address held. Throws CredentialError.
    virtual void write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // An address holding nothing counts as removed. Throws CredentialError.
    virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service through libsecret.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace qalo
