/*
 * Checks what a locked keyring looks like through the Secret Service store: write must throw a
 * CredentialError with the exact text shown to the user, and read must report no value.
 */
#include <gtest/gtest.h>

#include "platform/credentials.hpp"
#include "support/locked_keyring.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

// The real Secret Service of a keyring left locked, with no prompt that could unlock it.
TEST(PlatformSecretService, LockedKeyringIsNamedInTheUsersWords) {
    if (!testing::LockedKeyring::available()) GTEST_SKIP() << "needs dbus-daemon, dbus-send and gnome-keyring";
    testing::TempDir dir;
    testing::EnvGuard env;
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    testing::LockedKeyring keyring(dir.path());
    ASSERT_TRUE(keyring.ready());
    const std::string bus = keyring.bus_entry();
    // Keeps what follows the first '=', so later '=' signs inside the address survive:
    // X=unix:path=/p gives unix:path=/p.
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.substr(bus.find('=') + 1));

    const auto store = make_secret_service_store();
    try {
        store->write("qalo.test", "provider-1", "sk-test");
        FAIL() << "a locked keyring took the key";
    } catch (const CredentialError& e) {
        EXPECT_STREQ(e.what(), "系统密钥环已锁定。请在“密码和密钥”中解锁“登录”密钥环，然后重试");
    }
    EXPECT_EQ(store->read("qalo.test", "provider-1"), std::nullopt);
}

}  // namespace
}  // namespace qalo
