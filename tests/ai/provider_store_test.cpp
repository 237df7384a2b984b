/*
 * Checks the provider store's rules for connections, models and task routes: what is refused and
 * with which message, what a write keeps, and how rows are listed and turned into JSON. The
 * database tests each create their own fixture and run inside its callback, seeding a connection
 * first, since models and routes refer to earlier rows by id. Refusals are mostly compared as
 * exact message text, so rewording an error in the store breaks these tests. Where a state cannot
 * be reached through the store operations, the row is changed with direct SQL.
 */
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "ai/provider.hpp"
#include "ai/provider_seed.hpp"
#include "ai/provider_store.hpp"
#include "support/command_fixture.hpp"
#include "support/refusal.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

using testing::add_connection;
using testing::add_model;
using testing::CommandFixture;

// Turns the outcome of a step into a string: the message of the exception it threw, or empty when
// it returned normally. That lets one table column describe both refused and accepted cases.
std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The page words each check's refusal by its code and the value it names.
TEST(ProviderStore, ChecksRefuseByCode) {
    // Each row calls one check with a value just outside what it accepts, such as a wrong capital
    // letter. The last two expect empty params, so those refusals must not name the value.
    const struct {
        std::function<void()> step;
        const char* code;
        ErrorParams params;
    } cases[] = {
        {[] { check_ai_task_kind("General"); }, "ai.task_kind_invalid", {{"kind", "General"}}},
        {[] { check_ai_protocol("Responses"); }, "ai.protocol_invalid", {{"protocol", "Responses"}}},
        {[] { check_auth_mode("Bearer"); }, "ai.auth_mode_invalid", {{"mode", "Bearer"}}},
        {[] { check_model_endpoint_path("//v1"); }, "ai.endpoint_path_invalid", {}},
        {[] { check_capabilities_json("[1]"); }, "ai.capabilities_not_object", {}},
    };
    for (const auto& c : cases) {
        const auto refused = testing::coded_failure_of(c.step);
        // Stops the test here when nothing was refused, because the next lines dereference the
        // result.
        ASSERT_TRUE(refused) << c.code;
        EXPECT_EQ(refused->code(), c.code);
        EXPECT_EQ(refused->params(), c.params) << c.code;
    }
}

// Each case takes valid fields, lets the change function spoil or vary them, and compares the
// result of the upsert. The first case spoils both protocol and id and expects the protocol
// message, which fixes the order of those two checks.
TEST(ProviderStore, ModelValidationRefusesInOrder) {
    CommandFixture f;
    f.db([](Connection& c) {
        const auto conn = add_connection(c, "A");
        struct Case {
            const char* what;
            std::function<void(ModelFields&)> change;
            std::string error;  // empty: accepted
        };
        const std::string names = "model ID and display name must be nonempty";
        const std::string endpoint =
            "模型 endpoint 必须是以单个 / 开头的路径，不得包含查询、片段或路径跳转";
        // The C1 control and the U+3000 blank lie outside ASCII, so the name check has to
        // recognise more than ASCII control characters and spaces. The unknown connection passes
        // the field checks and is stopped only by the database's foreign key, hence the sqlite
        // message.
        const std::vector<Case> cases = {
            {"protocol before names", [](ModelFields& m) { m.protocol = "Responses"; m.model_id = ""; },
             "invalid AI protocol: Responses"},
            {"tab in id", [](ModelFields& m) { m.model_id = "a\tb"; }, names},
            {"C1 control in id", [](ModelFields& m) { m.model_id = "a\u0085b"; }, names},
            {"blank display name", [](ModelFields& m) { m.display_name = " \u3000 "; }, names},
            {"inner spaces", [](ModelFields& m) { m.model_id = "my model"; }, ""},
            {"lone slash", [](ModelFields& m) { m.endpoint_path = "/"; }, ""},
            {"no leading slash", [](ModelFields& m) { m.endpoint_path = "chat/completions"; }, endpoint},
            {"double slash", [](ModelFields& m) { m.endpoint_path = "//evil.example/x"; }, endpoint},
            {"parent step", [](ModelFields& m) { m.endpoint_path = "/v1/../x"; }, endpoint},
            {"query", [](ModelFields& m) { m.endpoint_path = "/x?y=1"; }, endpoint},
            {"fragment", [](ModelFields& m) { m.endpoint_path = "/x#y"; }, endpoint},
            {"backslash", [](ModelFields& m) { m.endpoint_path = "/x\\y"; }, endpoint},
            {"newline in path", [](ModelFields& m) { m.endpoint_path = "/x\r\nHost: a"; }, endpoint},
            {"padded path", [](ModelFields& m) { m.endpoint_path = " /x"; }, endpoint},
            {"empty capabilities", [](ModelFields& m) { m.capabilities_json = ""; },
             "model capabilities must be valid JSON"},
            {"array capabilities", [](ModelFields& m) { m.capabilities_json = "[]"; },
             "model capabilities must be a JSON object"},
            {"source", [](ModelFields& m) { m.source = "Manual"; }, "invalid model source: Manual"},
            {"unknown connection", [](ModelFields& m) { m.provider_id = 9999; },
             "sqlite error: FOREIGN KEY constraint failed"},
        };
        for (const Case& t : cases) {
            // The id is built from the case label so that accepted rows stay separate: "inner
            // spaces" stores "my model" and "lone slash" stores "m-lone slash", which gives the
            // two rows counted at the end. The initializer is positional, so it depends on the
            // field order of the struct.
            ModelFields m{conn.id, std::string("m-") + t.what, "Model", "chat_completions", "/chat/completions", "{}",
                          "manual", true, true};
            t.change(m);
            EXPECT_EQ(failure_of([&] { upsert_provider_model(c, m); }), t.error) << t.what;
        }
        // Refusals wrote nothing; the two accepted cases did.
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM provider_models"), 2);
    });
}

TEST(ProviderStore, UpsertKeepsIdentityAndTakesEveryOtherValue) {
    CommandFixture f;
    f.db([](Connection& c) {
        const auto conn = add_connection(c, "A");
        const auto first = add_model(c, conn.id, "m1");
        // Moves both timestamps far into the past, so that a kept creation time and a refreshed
        // update time can be told apart even when the two writes happen within the same clock
        // tick.
        c.execute("UPDATE provider_models SET created_at = 1, updated_at = 1");
        // Connection id and model id match the first row, which makes this an update of that row;
        // the values after them all differ from the seeded ones.
        const auto second = upsert_provider_model(
            c, {conn.id, "m1", "Renamed", "responses", "/responses", R"({"b": 1})", "remote", false, false});
        EXPECT_EQ(second.id, first.id);
        EXPECT_EQ(second.created_at, 1);
        EXPECT_GT(second.updated_at, 1);
        EXPECT_EQ(second.display_name, "Renamed");
        EXPECT_EQ(second.protocol, "responses");
        EXPECT_EQ(second.capabilities_json, R"({"b": 1})");  // stored as given
        EXPECT_EQ(second.source, "remote");
        EXPECT_FALSE(second.enabled);
        EXPECT_FALSE(second.available);
        EXPECT_EQ(query_provider_models(c, conn.id).size(), 1u);
    });
}

TEST(ProviderStore, EnablingRefusesAnUnsettledProtocol) {
    CommandFixture f;
    f.db([](Connection& c) {
        const auto conn = add_connection(c, "A");
        const std::string refused = "请先编辑模型并选择已支持的协议";
        struct Case {
            const char* capabilities;
            std::string error;
        };
        // The two marks are read differently. An unsupported_protocol value blocks enabling even
        // when it is 0, while false and null do not count. For needs_protocol the boolean true
        // blocks, but the string "true" does not.
        for (const Case& t : {Case{R"({"needs_protocol": true})", refused},
                              Case{R"({"unsupported_protocol": "gemini"})", refused},
                              Case{R"({"unsupported_protocol": 0})", refused},
                              Case{R"({"unsupported_protocol": false, "needs_protocol": "true"})", ""},
                              Case{R"({"unsupported_protocol": null})", ""}}) {
            // The capabilities text is also used as the model id, which gives each case its own
            // row. The model starts disabled, so a refused enable must leave it that way.
            const auto model = add_model(c, conn.id, t.capabilities, false, true, t.capabilities);
            EXPECT_EQ(failure_of([&] { update_provider_model_enabled(c, model.id, true); }), t.error) << t.capabilities;
            EXPECT_EQ(get_provider_model(c, model.id)->enabled, t.error.empty()) << t.capabilities;
            // Disabling is accepted whatever marks the model carries.
            EXPECT_EQ(failure_of([&] { update_provider_model_enabled(c, model.id, false); }), "");
        }
        // Text that does not parse holds no marks, so the model can be enabled.
        const auto broken = add_model(c, conn.id, "broken", false);
        // Written with SQL because the upsert refuses capabilities that are not valid JSON.
        c.execute("UPDATE provider_models SET capabilities_json = 'not json' WHERE id = ?1", broken.id);
        EXPECT_EQ(failure_of([&] { update_provider_model_enabled(c, broken.id, true); }), "");
        EXPECT_EQ(failure_of([&] { update_provider_model_enabled(c, 9999, false); }), "not found: provider_model");
        EXPECT_EQ(failure_of([&] { mark_provider_model_available(c, 9999); }), "not found: provider_model");
    });
}

TEST(ProviderStore, ConnectionWritesCheckKindAndModeAndKeepTheCredentialRef) {
    CommandFixture f;
    f.db([](Connection& c) {
        const auto conn = add_connection(c, "A");
        // The caller supplies no credential reference; the insert generates one, "provider-"
        // followed by a lowercase version 4 UUID. The fixed 4 is the version digit and [89ab] the
        // variant digit.
        EXPECT_TRUE(std::regex_match(
            conn.credential_ref,
            std::regex("provider-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        // The refresh time is not among the editable fields, so it is set directly to show that an
        // update leaves it alone.
        c.execute("UPDATE provider_settings SET last_models_refresh_at = 77 WHERE id = ?1", conn.id);

        ConnectionFields edit{" Renamed ", "deepseek", "https://api.deepseek.com", "", "deepseek", "api_key",
                              std::nullopt, false};
        const auto updated = update_provider_connection(c, conn.id, edit);
        EXPECT_EQ(updated.display_name, " Renamed ");  // stored as passed
        EXPECT_EQ(updated.credential_ref, conn.credential_ref);
        EXPECT_EQ(updated.last_models_refresh_at, 77);
        EXPECT_EQ(updated.template_kind, "deepseek");

        struct Case {
            std::string template_kind, auth_mode, error;
        };
        // The first case has both values wrong and expects the template message, so the template
        // is checked before the auth mode. The other two show that matching is case-sensitive.
        for (const Case& t : {Case{"nonexistent", "Bearer", "invalid provider template: nonexistent"},
                              Case{"Custom", "bearer", "invalid provider template: Custom"},
                              Case{"custom", "Bearer", "invalid auth mode: Bearer"}}) {
            ConnectionFields bad = edit;
            bad.template_kind = t.template_kind;
            bad.auth_mode = t.auth_mode;
            EXPECT_EQ(failure_of([&] { update_provider_connection(c, conn.id, bad); }), t.error);
            // Insert must refuse with the same text as update, and the single row counted at the
            // end shows that no refused insert was stored.
            EXPECT_EQ(failure_of([&] { insert_provider_connection(c, bad); }), t.error);
        }
        EXPECT_EQ(failure_of([&] { update_provider_connection(c, 9999, edit); }), "not found: provider_connection");
        EXPECT_EQ(query_provider_connections(c).size(), 1u);
    });
}

// Legacy operations and connection operations work on the same row, so an id from one is valid in
// the other. A legacy insert leaves the newer columns at their defaults, and a legacy update must
// not reset them.
TEST(ProviderStore, LegacyViewSharesTheRowsAndLeavesTheNewColumnsAlone) {
    CommandFixture f;
    f.db([](Connection& c) {
        const auto legacy = insert_legacy_provider(c, {"Old", "openai", "https://x.example", "gpt", true});
        auto conn = get_provider_connection(c, legacy.id);
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->template_kind, "custom");
        EXPECT_EQ(conn->auth_mode, "bearer");
        EXPECT_EQ(conn->legacy_model, "gpt");
        EXPECT_FALSE(conn->models_endpoint);
        EXPECT_FALSE(conn->last_models_refresh_at);
        EXPECT_TRUE(query_provider_models(c, legacy.id).empty());

        // Gives the newer columns values other than their defaults; otherwise a legacy update that
        // reset them to "custom" and "bearer" would go unnoticed.
        update_provider_connection(c, legacy.id,
                                   {"Old", "openai", "https://x.example", "gpt", "deepseek", "none", "https://m", true});
        update_legacy_provider(c, legacy.id, {"New", "custom", "https://y.example", "gpt-2", false});
        // Read again because the earlier result is a copy that does not follow later writes.
        conn = get_provider_connection(c, legacy.id);
        EXPECT_EQ(conn->display_name, "New");
        EXPECT_EQ(conn->legacy_model, "gpt-2");
        EXPECT_EQ(conn->template_kind, "deepseek");
        EXPECT_EQ(conn->auth_mode, "none");
        EXPECT_EQ(conn->models_endpoint, "https://m");
        // The legacy update names the missing row provider_setting, where the connection update
        // says provider_connection.
        EXPECT_EQ(failure_of([&] { update_legacy_provider(c, 9999, {"a", "b", "c", "d", true}); }),
                  "not found: provider_setting");
        EXPECT_EQ(query_legacy_providers(c).size(), 1u);
        EXPECT_FALSE(get_legacy_provider(c, 9999));
    });
}

TEST(ProviderStore, RoutesListInByteOrderAndSurviveTheirModel) {
    CommandFixture f;
    f.db([](Connection& c) {
        const auto conn = add_connection(c, "A");
        const auto model = add_model(c, conn.id, "m1");
        // Inserted out of alphabetical order, so the sorted list below cannot come from insertion
        // order.
        for (const char* kind : {"workspace_analysis", "translation", "general", "daily_brief", "global_analysis"}) {
            upsert_ai_task_route(c, kind, model.id);
        }
        // A route may exist without a model.
        upsert_ai_task_route(c, "kol_analysis", std::nullopt);
        EXPECT_EQ(failure_of([&] { upsert_ai_task_route(c, "General", std::nullopt); }),
                  "invalid AI task kind: General");
        // Reading a route checks the kind as well, so an unknown kind is an error rather than an
        // empty result.
        EXPECT_EQ(failure_of([&] { get_ai_task_route(c, "reports"); }), "invalid AI task kind: reports");
        EXPECT_EQ(failure_of([&] { upsert_ai_task_route(c, "general", 9999); }),
                  "sqlite error: FOREIGN KEY constraint failed");

        // Deleting the connection removes its models too, while the routes that pointed at them
        // stay and lose only their model id. All six kinds are therefore still listed.
        c.execute("DELETE FROM provider_settings WHERE id = ?1", conn.id);
        EXPECT_TRUE(query_provider_models(c, std::nullopt).empty());
        std::vector<std::string> kinds;
        for (const AiTaskRoute& route : query_ai_task_routes(c)) {
            kinds.push_back(route.task_kind);
            EXPECT_FALSE(route.provider_model_id) << route.task_kind;
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"daily_brief", "general", "global_analysis", "kol_analysis",
                                                   "translation", "workspace_analysis"}));
    });
}

TEST(ProviderStore, JsonFormsKeepTheirMemberOrder) {
    // Filled by position, so reordering the struct's members would shift these values.
    ProviderConnection conn{7, "A", "custom", "https://x", "legacy", true, "provider-1", "custom", "bearer",
                            std::nullopt, std::nullopt, 1, 2};
    // The write form keeps the order id, display name and so on, and the to_json form below sorts
    // its keys. Absent optional values appear as null in both instead of being left out.
    EXPECT_EQ(write_provider_connection(conn).dump(),
              R"({"id":7,"display_name":"A","provider_type":"custom","base_url":"https://x","legacy_model":"legacy",)"
              R"("enabled":true,"credential_ref":"provider-1","template_kind":"custom","auth_mode":"bearer",)"
              R"("models_endpoint":null,"last_models_refresh_at":null,"created_at":1,"updated_at":2})");
    EXPECT_EQ(provider_connection_to_json(conn).dump(),
              R"({"auth_mode":"bearer","base_url":"https://x","created_at":1,"credential_ref":"provider-1",)"
              R"("display_name":"A","enabled":true,"id":7,"last_models_refresh_at":null,"legacy_model":"legacy",)"
              R"("models_endpoint":null,"provider_type":"custom","template_kind":"custom","updated_at":2})");

    // The capabilities are JSON text held in a string, so they come out escaped inside quotes and
    // not as a nested object.
    ProviderModel model{3, 7, "m", "M", "responses", "/responses", R"({"a":1})", "manual", true, false, 1, 2};
    Json view = Json::object();
    // Fills an object owned by the caller, who can then append members of its own; routing lands
    // after updated_at.
    write_provider_model_fields(view, model);
    view["routing"] = Json::array();
    EXPECT_EQ(view.dump(),
              R"({"id":3,"provider_id":7,"model_id":"m","display_name":"M","protocol":"responses",)"
              R"("endpoint_path":"/responses","capabilities_json":"{\"a\":1}","source":"manual","enabled":true,)"
              R"("available":false,"created_at":1,"updated_at":2,"routing":[]})");
    // The first key is enough to tell the sorted form, since the ordered one would begin with id.
    EXPECT_EQ(provider_model_to_json(model).begin().key(), "available");
    EXPECT_EQ(write_ai_task_route({"general", std::nullopt, 5}).dump(),
              R"({"task_kind":"general","provider_model_id":null,"updated_at":5})");
}

TEST(ProviderStore, NullInARequiredColumnFailsTheRead) {
    CommandFixture f;
    f.db([](Connection& c) {
        const auto conn = add_connection(c, "A");
        // The column itself accepts NULL, so the requirement is enforced when the row is read.
        c.execute("UPDATE provider_settings SET credential_ref = NULL WHERE id = ?1", conn.id);
        // The index counts from zero: credential_ref is the seventh column read, after id,
        // display_name, provider_type, base_url, legacy_model and enabled. Changing the column
        // order of the query changes this message.
        EXPECT_EQ(failure_of([&] { get_provider_connection(c, conn.id); }),
                  "sqlite error: Invalid column type Null at index: 6, name: credential_ref");
    });
}

}  // namespace
}  // namespace qalo
