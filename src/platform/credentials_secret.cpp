#include <libsecret/secret.h>

#include <string>

#include "platform/credentials.hpp"

namespace qalo {
namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "io.qalo.Desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// A locked keyring is the one failure the user can mend at once, so it is said in the
// user's words; libsecret has already tried to unlock it and the prompt was refused.
const char* const kKeyringLocked = "系统密钥环已锁定。请在“密码和密钥”中解锁“登录”密钥环，然后重试";

std::string failure_text(const GError* error) {
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return kKeyringLocked;
    // Errors of the bus or the connection mean the service could not be reached at all.
    const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
    std::string text = (unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ");
    return text += error->message != nullptr ? error->message : "unknown error";
}

// Turns a GError into the store's failure and frees it.
[[noreturn]] void fail(GError* error) {
    std::string text = failure_text(error);
    g_error_free(error);
    throw CredentialError(text);
}

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<std::string> read(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                                                s.c_str(), "account", a.c_str(), nullptr);
        if (error != nullptr) fail(error);
        if (value == nullptr) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> out(std::in_place, bytes, length);
        secret_value_unref(value);
        return out;
    }

    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        const std::string s(service), a(account);
        const std::string label = a + "." + s;
        // libsecret copies the bytes into its own memory, which it wipes when freed.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                          nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        secret_value_unref(value);
        if (error != nullptr) fail(error);
    }

    void remove(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        // FALSE without an error means nothing was stored there.
        secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                   nullptr);
        if (error != nullptr) fail(error);
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace qalo
