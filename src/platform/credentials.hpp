#pragma once
#include "util/isolated_mode.hpp"
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// The store of isolated test mode: a map that lives as long as the process.
class MemoryCredentialStore final : public CredentialStore {
public:
    std::optional<std::string> read(std::string_view service, std::string_view account) override;
    void write(std::string_view service, std::string_view account, std::string_view secret) override;
    void remove(std::string_view service, std::string_view account) override;

private:
    std::unique_lock<std::mutex> lock();

    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> secrets_;
};

// The desktop's Secret Service through libsecret.
std::unique_ptr<CredentialStore> make_secret_service_store();

// QALO_ISOLATED_TEST is exactly "1"; read afresh at every call.

// Sends every call to `isolated` while the isolated test mode is on, else to `system`;
// the mode is read at every call.
class ModeSwitchingCredentialStore final : public CredentialStore {
public:
    ModeSwitchingCredentialStore(CredentialStore& isolated, CredentialStore& system)
        : isolated_(isolated), system_(system) {}
    std::optional<std::string> read(std::string_view service, std::string_view account) override {
        return current().read(service, account);
    }
    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        current().write(service, account, secret);
    }
    void remove(std::string_view service, std::string_view account) override { current().remove(service, account); }

private:
    CredentialStore& current() { return isolated_test_mode() ? isolated_ : system_; }

    CredentialStore& isolated_;
    CredentialStore& system_;
};

// The process's store: its one in-memory map in isolated test mode, the Secret
// Service otherwise. Lives until the process ends.
CredentialStore& process_credential_store();

}  // namespace qalo
