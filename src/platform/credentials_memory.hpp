#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credentials.hpp"
#include "util/isolated_mode.hpp"

namespace qalo {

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

// The program's store: an in-memory map in isolated test mode, the Secret Service
// otherwise.
std::unique_ptr<CredentialStore> make_mode_switching_credential_store();

}  // namespace qalo
