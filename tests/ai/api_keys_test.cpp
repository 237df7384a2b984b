/*
 * Checks how provider API keys are written, read, deleted and kept from leaking, and how isolated
 * mode limits stores and endpoints. Most tests call the key operations with a recording in-memory
 * store that can be told to fail, so they can see both the outcome and whether the store was
 * reached at all. Store exceptions must come out as AiError of kind Credential, and a missing key
 * must stay distinct from a store that could not answer. Isolated mode is read from the
 * environment at each call, so the tests switch it while using the same objects. The later tests
 * go through the command layer and the Secret Service store.
 */
#include <gtest/gtest.h>

#include "util/isolated_mode.hpp"

#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "ai/error.hpp"
#include "ai/provider_seed.hpp"
#include "platform/credentials_memory.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

using testing::add_connection;
using testing::CommandFixture;
using testing::EnvGuard;

// A store that remembers every call and fails on request, the way a locked or
// unreachable keyring does.
class StandInStore : public CredentialStore {
public:
    // The call is logged before the failure is raised, so calls counts attempts and not successes.
    // An unknown account gives nullopt, while an exception means the store could not answer; the
    // key operations have to keep these two apart.
    std::optional<std::string> read(std::string_view service, std::string_view account) override {
        calls.push_back("read " + std::string(service) + " " + std::string(account));
        if (fail_read) throw CredentialError("Platform secure storage failure: locked");
        const auto it = held.find(std::string(account));
        if (it == held.end()) return std::nullopt;
        return it->second;
    }
    // A failing write throws before held changes, so the previous secret stays in place.
    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        calls.push_back("write " + std::string(service) + " " + std::string(account));
        if (fail_write) throw CredentialError("Couldn't access platform secure storage: no bus");
        held[std::string(account)] = std::string(secret);
    }
    // Erasing an account that is not there does nothing, so deleting twice is no error.
    void remove(std::string_view service, std::string_view account) override {
        calls.push_back("remove " + std::string(service) + " " + std::string(account));
        if (fail_remove) throw CredentialError("Platform secure storage failure: denied");
        held.erase(std::string(account));
    }

    // Keyed by account alone; the service appears only in the call log. Tests also fill this map
    // directly to plant secrets that the checked write would refuse.
    std::map<std::string, std::string> held;
    std::vector<std::string> calls;
    bool fail_read = false, fail_write = false, fail_remove = false;
};

// Runs the step and returns the text of the AiError it throws, or an empty string if it throws
// nothing. Tables of cases use that empty string to mean success. An exception of another type is
// not caught here and fails the test.
template <typename F>
std::string credential_failure(F&& step) {
    try {
        step();
    } catch (const AiError& e) {
        EXPECT_EQ(e.kind(), AiError::Kind::Credential);
        return e.what();
    }
    return "";
}

// The behaviour every store must give through the key operations.
void check_round_trip(CredentialStore& store, const std::string& account) {
    // The account must be unused at the start, since the first read expects nothing. It is empty
    // again at the end.
    EXPECT_EQ(read_provider_api_key(store, account), std::nullopt);
    // Deleting a key that was never stored must succeed quietly.
    EXPECT_NO_THROW(delete_provider_api_key(store, account));
    write_provider_api_key(store, account, "sk-first");
    // A second write replaces the first instead of being refused or added beside it.
    write_provider_api_key(store, account, "sk-second");
    EXPECT_EQ(read_provider_api_key(store, account), "sk-second");
    write_provider_api_key(store, account, "");
    EXPECT_EQ(read_provider_api_key(store, account), "");  // an empty key is still a key
    delete_provider_api_key(store, account);
    EXPECT_EQ(read_provider_api_key(store, account), std::nullopt);
}

TEST(ApiKeys, RoundTripAgainstTheStandInAndTheMemoryStore) {
    StandInStore stand_in;
    check_round_trip(stand_in, "provider-a");
    EXPECT_EQ(stand_in.calls.front(), "read QaloDesktop provider-a");
    MemoryCredentialStore memory;
    check_round_trip(memory, "provider-a");
    // Service and account together address a secret.
    memory.write("QaloDesktop.Weixin", "provider-a", "bot-token");
    EXPECT_EQ(read_provider_api_key(memory, "provider-a"), std::nullopt);
}

TEST(ApiKeys, StoreFailuresAreReportedNotTakenForMissingKeys) {
    StandInStore store;
    // Planted directly, so that there is a real key which each failing operation could wrongly
    // report as missing, overwrite or lose.
    store.held["provider-a"] = "sk-live";
    store.fail_read = store.fail_write = store.fail_remove = true;
    EXPECT_EQ(credential_failure([&] { read_provider_api_key(store, "provider-a"); }),
              "凭据存储错误: Platform secure storage failure: locked");
    EXPECT_EQ(credential_failure([&] { write_provider_api_key(store, "provider-a", "sk-new"); }),
              "凭据存储错误: Couldn't access platform secure storage: no bus");
    EXPECT_EQ(credential_failure([&] { delete_provider_api_key(store, "provider-a"); }),
              "凭据存储错误: Platform secure storage failure: denied");
    EXPECT_EQ(store.held.at("provider-a"), "sk-live");

    // The lookup by connection takes the account from credential_ref and has to pass the store
    // failure on in the same way.
    ProviderConnection conn;
    conn.credential_ref = "provider-a";
    conn.auth_mode = "bearer";
    EXPECT_EQ(credential_failure([&] { get_provider_api_key(store, conn); }),
              "凭据存储错误: Platform secure storage failure: locked");
    // Auth mode "none" needs no key and never touches the store.
    conn.auth_mode = "none";
    // The failing calls above were logged too; clearing them makes the next check cover this one
    // call.
    store.calls.clear();
    EXPECT_EQ(get_provider_api_key(store, conn), "");
    EXPECT_TRUE(store.calls.empty());
}

TEST(ApiKeys, WritesAreCheckedBeforeTheStoreIsCalled) {
    const std::string astral = "\U0001F511";  // two UTF-16 units
    struct Case {
        const char* what;
        std::string account;
        std::string key;
        std::string error;  // empty: stored
    };
    // Shared by the three control-character cases.
    const std::string breaker = "凭据存储错误: API Key 不能包含回车、换行或空字符";
    // Key length is limited in UTF-16 units: 1280 units are 2560 bytes, the figure in the message.
    // 1279 letters plus the astral character make 1281 and fail, though that is only 1280
    // characters. 1277 letters plus three CJK characters make exactly 1280 and pass, though their
    // UTF-8 form is 1286 bytes. The account limit is 513, tested at the edge and one past it. The
    // last key needs an explicit length of 6, since a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"1280 units", "provider-a", std::string(1280, 'k'), ""},
        {"1281 units", "provider-a", std::string(1281, 'k'),
         "凭据存储错误: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
        {"astral counts twice", "provider-a", std::string(1279, 'k') + astral,
         "凭据存储错误: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
        {"CJK counts once", "provider-a", std::string(1277, 'k') + "密钥码", ""},
        {"account of 513", std::string(513, 'a'), "sk", ""},
        {"account of 514", std::string(514, 'a'), "sk",
         "凭据存储错误: Attribute 'user' is longer than platform limit of 513 chars"},
        {"line feed", "provider-a", "sk-abc\nX-Injected: 1", breaker},
        {"carriage return", "provider-a", "sk-abc\r", breaker},
        {"nul", "provider-a", std::string("sk\0abc", 6), breaker},
    };
    for (const Case& t : cases) {
        // A new store for each case, so held has one entry after an accepted write and none after
        // a refused one.
        StandInStore store;
        EXPECT_EQ(credential_failure([&] { write_provider_api_key(store, t.account, t.key); }), t.error) << t.what;
        EXPECT_EQ(store.held.size(), t.error.empty() ? 1u : 0u) << t.what;
        // Matters for the line-break cases, whose keys begin with this text: the message may
        // describe the problem but must not quote the key.
        EXPECT_EQ(t.error.find("sk-abc"), std::string::npos) << "the key leaked into the error text";
    }
}

TEST(ApiKeys, StoredKeysThatCannotTravelInAHeaderAreRefusedOnRead) {
    StandInStore store;
    // The byte 0xFF cannot occur in valid UTF-8. Both values are planted straight into the map,
    // standing for secrets that entered the store by another route.
    store.held["bad-utf8"] = "sk-\xff";
    store.held["newline"] = "sk-abc\r\nHost: evil";
    EXPECT_EQ(credential_failure([&] { read_provider_api_key(store, "bad-utf8"); }),
              "凭据存储错误: Data is not UTF-8 encoded");
    const std::string error = credential_failure([&] { read_provider_api_key(store, "newline"); });
    // Worded differently from the write error, because the user has to enter the key again and not
    // correct what was just typed.
    EXPECT_EQ(error, "凭据存储错误: 已保存的 API Key 含有回车、换行或空字符，请重新填写");

    EXPECT_NO_THROW(check_header_value("Authorization", "Bearer sk-abc"));
    try {
        // A bad header value is a Config error, not a Credential one. The message names the header
        // and leaves out its value.
        check_header_value("Authorization", "Bearer sk-abc\r\nX: 1");
        FAIL() << "header accepted";
    } catch (const AiError& e) {
        EXPECT_EQ(e.kind(), AiError::Kind::Config);
        EXPECT_STREQ(e.what(), "配置错误: 请求头 Authorization 不能包含回车、换行或空字符");
    }
}

TEST(ApiKeys, IsolatedModeIsExactlyOneAndPicksTheStoreAtEveryCall) {
    EnvGuard env;
    StandInStore isolated, system;
    // One switching store serves all the cases below, so a choice made once at construction would
    // fail as soon as the variable changes.
    ModeSwitchingCredentialStore store(isolated, system);
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Only the exact string "1" turns the mode on. There is no trimming, no numeric reading and no
    // accepted synonym, and unset counts as off.
    for (const Case& t : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{"01", false},
                          Case{"", false}, Case{std::nullopt, false}}) {
        env.set("QALO_ISOLATED_TEST", t.value);
        EXPECT_EQ(isolated_test_mode(), t.on) << t.value.value_or("(unset)");
        // Logs are emptied per case so that the counts show where this single write went.
        isolated.calls.clear();
        system.calls.clear();
        write_provider_api_key(store, "provider-a", "sk");
        EXPECT_EQ(isolated.calls.size(), t.on ? 1u : 0u);
        EXPECT_EQ(system.calls.size(), t.on ? 0u : 1u);
    }
}

TEST(ApiKeys, IsolatedModeAdmitsOnlyLocalEndpoints) {
    EnvGuard env;
    const std::string local_only = "API 错误: 隔离测试仅允许本地 Mock Provider";
    const std::string invalid = "API 错误: 测试 Provider 地址无效";
    struct Case {
        const char* url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1", ""},
        {"http://127.0.0.1:8080/v1", ""},
        {"https://localhost/v1", ""},
        {"http://user:pw@localhost:3000", ""},
        {"http://[::1]:9000/v1", ""},
        {"https://api.deepseek.com", local_only},
        {"http://LOCALHOST:8080", local_only},
        {"http://127.0.0.2", local_only},
        {"http://128.0.0.1", local_only},
        {"http://[::2]", local_only},
        {"http://localhost.evil.example", local_only},
        {"http://evil.example/?h=127.0.0.1", local_only},
        {"http://127.0.0.1@evil.example", local_only},
        {"mailto:someone", local_only},
        {"not a url", invalid},
        {"", invalid},
        {"http://", invalid},
        {"http://localhost:99999", invalid},
        {"127.0.0.1:8080", invalid},
    };
    for (const Case& t : cases) {
        env.set("QALO_ISOLATED_TEST", "1");
        std::string error;
        try {
            check_isolated_base_url(t.url);
        } catch (const AiError& e) {
            EXPECT_EQ(e.kind(), AiError::Kind::Api);
            error = e.what();
        }
        EXPECT_EQ(error, t.error) << t.url;
        // Any value other than "1" leaves the mode off, and then the check lets everything
        // through, even text that is not a URL.
        env.set("QALO_ISOLATED_TEST", "true");
        EXPECT_NO_THROW(check_isolated_base_url(t.url)) << t.url;
    }
}

TEST(ApiKeys, ProviderHasKeyReadsTheConnectionsCredential) {
    CommandFixture f;
    f.env.env.set("QALO_ISOLATED_TEST", "1");
    const auto a = f.db([](Connection& c) { return add_connection(c, "A"); });
    const auto b = f.db([](Connection& c) { return add_connection(c, "B"); });
    EXPECT_EQ(f.invoke("provider_has_key", {{"id", a.id}}), (Json{{"ok", false}}));
    // An unknown connection id is answered with false, not with an error.
    EXPECT_EQ(f.invoke("provider_has_key", {{"id", 9999}}), (Json{{"ok", false}}));
    write_provider_api_key(f.app.credentials(), a.credential_ref, "sk-a");
    // An empty key still counts as stored, so b must report true below.
    write_provider_api_key(f.app.credentials(), b.credential_ref, "");
    EXPECT_EQ(f.invoke("provider_has_key", {{"id", a.id}}), (Json{{"ok", true}}));
    EXPECT_EQ(f.invoke("provider_has_key", {{"id", b.id}}), (Json{{"ok", true}}));
    // The key stays in the credential store only.
    EXPECT_EQ(f.db([](Connection& c) {
                  return *c.query_int("SELECT COUNT(*) FROM provider_settings WHERE "
                                      "display_name || provider_type || base_url || model || credential_ref LIKE '%sk-a%'");
              }),
              0);
    delete_provider_api_key(f.app.credentials(), a.credential_ref);
    EXPECT_EQ(f.invoke("provider_has_key", {{"id", a.id}}), (Json{{"ok", false}}));

    StandInStore failing;
    failing.fail_read = true;
    // For a known connection the store failure must surface, since answering false would look like
    // a missing key. The unknown id below returns false although the store fails on each read, so
    // it never gets as far as asking.
    EXPECT_EQ(credential_failure([&] { provider_has_stored_key(f.state.db, failing, a.id); }),
              "凭据存储错误: Platform secure storage failure: locked");
    EXPECT_FALSE(provider_has_stored_key(f.state.db, failing, 9999));
}

TEST(ApiKeys, ProviderHasKeyWithoutADatabase) {
    // The false argument builds the fixture without a database, and the command must then reply
    // with an error, not false.
    CommandFixture none(false);
    EXPECT_EQ(none.invoke("provider_has_key", {{"id", 1}}), (Json{{"error", "数据库未初始化"}}));
}

// Without a reachable Secret Service every operation fails; none pretends "no key".
TEST(SecretServiceStore, UnreachableServiceIsAFailure) {
    EnvGuard env;
    // No socket exists at this path, so connecting fails whatever session bus the machine has. It
    // is set before the store is made.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qalo-test-bus");
    const auto store = make_secret_service_store();
    // Only the start of the message is compared, because the rest comes from the platform. An
    // operation that did not fail would yield an empty string and miss the prefix.
    const std::string prefix = "凭据存储错误: Couldn't access platform secure storage: ";
    EXPECT_TRUE(credential_failure([&] { read_provider_api_key(*store, "provider-x"); }).starts_with(prefix));
    EXPECT_TRUE(credential_failure([&] { write_provider_api_key(*store, "provider-x", "sk-x"); }).starts_with(prefix));
    EXPECT_TRUE(credential_failure([&] { delete_provider_api_key(*store, "provider-x"); }).starts_with(prefix));
}

}  // namespace
}  // namespace qalo
