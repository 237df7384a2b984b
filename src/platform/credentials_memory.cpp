/*
 * Keeps secrets in a mutex-guarded map and overwrites their bytes before they are replaced or
 * removed. It also builds the store that passes each call to this map or to the Secret Service.
 */
#include <string.h>

#include <cstdlib>
#include <system_error>

#include "platform/credentials_memory.hpp"

namespace qalo {
namespace {

// Unlike memset, explicit_bzero is not optimised away when the memory is not read again.
void wipe(std::string& secret) { ::explicit_bzero(secret.data(), secret.size()); }

}  // namespace

// Translates a mutex failure into the CredentialError the interface promises; the returned lock is
// held until the caller's scope ends.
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
    // A 4-byte secret assigned over a 10-byte one would otherwise leave the old tail in the
    // buffer, or the whole of it in freed memory after a reallocation.
    wipe(slot);
    slot.assign(secret);
}

void MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
    const auto held = lock();
    const auto it = secrets_.find(std::pair(std::string(service), std::string(account)));
    if (it == secrets_.end()) return;
    // erase() frees the memory without clearing it.
    wipe(it->second);
    secrets_.erase(it);
}

namespace {

// Owns both stores it switches between.
class OwningSwitch final : public CredentialStore {
public:
    OwningSwitch() : system_(make_secret_service_store()), switch_(isolated_, *system_) {}
    std::optional<std::string> read(std::string_view service, std::string_view account) override {
        return switch_.read(service, account);
    }
    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        switch_.write(service, account, secret);
    }
    void remove(std::string_view service, std::string_view account) override { switch_.remove(service, account); }

private:
    // The order matters: switch_ refers to both stores, so they are built before it and destroyed
    // after it.
    MemoryCredentialStore isolated_;
    std::unique_ptr<CredentialStore> system_;
    ModeSwitchingCredentialStore switch_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_mode_switching_credential_store() { return std::make_unique<OwningSwitch>(); }

}  // namespace qalo
