#include <string.h>

#include <cstdlib>
#include <system_error>

#include "platform/credentials.hpp"

#include "util/isolated_mode.hpp"

namespace qalo {
namespace {

void wipe(std::string& secret) { ::explicit_bzero(secret.data(), secret.size()); }

}  // namespace

std::unique_lock<std::mutex> MemoryCredentialStore::lock() {
    try {
        return std::unique_lock(mutex_);
    } catch (const std::system_error&) {
        throw CredentialError("隔离凭据不可用");
    }
}

std::optional<std::string> MemoryCredentialStore::read(std::string_view service, std::string_view account) {
    const auto held = lock();
    const auto it = secrets_.find(std::pair(std::string(service), std::string(account)));
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    const auto held = lock();
    std::string& slot = secrets_[std::pair(std::string(service), std::string(account))];
    wipe(slot);
    slot.assign(secret);
}

void MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
    const auto held = lock();
    const auto it = secrets_.find(std::pair(std::string(service), std::string(account)));
    if (it == secrets_.end()) return;
    wipe(it->second);
    secrets_.erase(it);
}


CredentialStore& process_credential_store() {
    // Never destroyed: tasks may still read keys while the process exits.
    static auto* const isolated = new MemoryCredentialStore();
    static auto* const system = make_secret_service_store().release();
    static auto* const store = new ModeSwitchingCredentialStore(*isolated, *system);
    return *store;
}

}  // namespace qalo
