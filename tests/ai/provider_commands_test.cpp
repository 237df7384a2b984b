/*
 * Runs the provider commands end to end: saving connections and keys, listing and refreshing
 * models, and testing a model or connection. Most calls go through the fixture's invoke, which
 * answers with either "ok" or "error", and the effects are read back through other commands, the
 * database or the key store. A fake vendor on loopback serves directory pages by path and model
 * replies from a script, and records what it was sent. Several tests check that a failure leaves
 * rows, keys and availability as they were, so they take a snapshot or count requests before the
 * failing call.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "ai/error.hpp"
#include "ai/provider_connections.hpp"
#include "ai/provider_store.hpp"
#include "platform/credentials.hpp"
#include "support/command_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_vendor.hpp"
#include "util/command_error.hpp"

namespace qalo {
namespace {

using test::FakeReply;
using test::FakeVendor;

// A keyring that refuses everything, as a locked one does.
class RefusingStore : public CredentialStore {
public:
    // Tests hand this store straight to the library functions, because commands run through the
    // fixture use the application's own store.
    std::optional<std::string> read(std::string_view, std::string_view) override { throw CredentialError("locked"); }
    void write(std::string_view, std::string_view, std::string_view) override { throw CredentialError("locked"); }
    void remove(std::string_view, std::string_view) override { throw CredentialError("locked"); }
};

// Each test gets a new vendor and a new application state. The helpers wrap command replies so
// that a test reads as a series of calls, and a reply of the wrong kind is reported along with the
// command's name.
class ProviderCommands : public ::testing::Test {
protected:
    // Has to be set before the first command runs. The connections that send requests point at the
    // loopback vendor.
    ProviderCommands() { f.env.env.set("QALO_ISOLATED_TEST", "1"); }

    // The check does not stop the test: on an error reply the result is JSON null, and the
    // caller's own comparison will usually fail as well.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        Json reply = f.invoke(cmd, std::move(args));
        EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
        return reply.value("ok", Json());
    }
    // The counterpart for expected failures. If the command succeeds, the failure is recorded and
    // an empty string is returned.
    std::string error(const std::string& cmd, Json args = Json::object()) {
        Json reply = f.invoke(cmd, std::move(args));
        EXPECT_TRUE(reply.contains("error")) << cmd << ": " << reply.dump();
        return reply.value("error", std::string());
    }

    // A custom connection on the fake vendor, with its directory and a key.
    Json custom(const std::string& models_endpoint = "/v1/models", const std::string& auth = "bearer") {
        return ok("save_provider_connection", {{"displayName", "Local"},
                                               {"baseUrl", vendor.base_url() + "/v1"},
                                               {"modelsEndpoint", models_endpoint},
                                               {"authMode", auth},
                                               {"enabled", true},
                                               {"apiKey", "sk-local"}});
    }
    Json models(std::int64_t provider_id) { return ok("list_provider_models", {{"providerId", provider_id}}); }
    // Searches the listed models by the vendor's id and returns JSON null if there is none. The
    // row's own id, which other commands need, is in the result.
    Json model_named(std::int64_t provider_id, const std::string& model_id) {
        for (const Json& m : models(provider_id)) {
            if (m["model_id"] == model_id) return m;
        }
        return nullptr;
    }

    // Declared before the fixture, so it is destroyed after it: the application is gone before the
    // vendor stops.
    FakeVendor vendor;
    testing::CommandFixture f;
};

TEST_F(ProviderCommands, TemplateCreationIsAtomicWithItsKey) {
    // The blank display name is replaced by the template's own name.
    const Json created = ok("create_provider_template", {{"templateKind", "deepseek"}, {"apiKey", "sk-1"}, {"displayName", "  "}});
    EXPECT_EQ(created["display_name"], "DeepSeek");
    EXPECT_EQ(created["template_kind"], "deepseek");
    EXPECT_EQ(created["enabled"], true);
    EXPECT_EQ(models(created["id"]).size(), 2u);
    EXPECT_EQ(ok("provider_has_key", {{"id", created["id"]}}), true);

    // A key that could never travel in a header is refused before anything is written.
    EXPECT_EQ(error("create_provider_template", {{"templateKind", "deepseek"}, {"apiKey", "sk\r\nX-Evil: 1"}}),
              "凭据存储错误: API Key 不能包含回车、换行或空字符");
    EXPECT_TRUE(error("create_provider_template", {{"templateKind", "zhipu_coding"}}).starts_with("智谱 GLM Coding Plan："));
    // The template kind is compared with regard to case.
    EXPECT_EQ(error("create_provider_template", {{"templateKind", "Deepseek"}}), "未找到提供商模板");
    EXPECT_EQ(ok("list_provider_connections").size(), 1u);

    // A store that refuses the key takes the new connection back: "Save" again makes no twin.
    RefusingStore refusing;
    // Both ways of creating a connection have to undo it. The functions are called directly so
    // that the refusing store can take the place of the working one.
    for (const bool from_template : {true, false}) {
        try {
            if (from_template) create_provider_template(f.state.db, refusing, {"deepseek", "sk-2", {}, {}});
            else save_provider_connection(f.state.db, refusing, {{}, "Hand", {}, "http://127.0.0.1:9", {}, {}, {}, {}, true, "sk-2"});
            ADD_FAILURE() << "the key write did not fail";
        } catch (const CommandError& e) {
            EXPECT_EQ(std::string(e.what()), "凭据存储错误: locked");
        }
    }
    EXPECT_EQ(ok("list_provider_connections").size(), 1u);
    // The two models belong to the connection created at the start. More than that would mean that
    // the failed template left its models behind.
    EXPECT_EQ(f.db([](Connection& c) { return *c.query_int("SELECT COUNT(*) FROM provider_models"); }), 2);
}

TEST_F(ProviderCommands, MovingToAnotherHostForgetsTheKey) {
    const Json conn = custom();
    const std::int64_t id = conn["id"];
    // The blank apiKey means that the user typed no new key; what then happens to the stored one
    // depends on whether the origin changes.
    Json edit = {{"id", id},           {"displayName", "Local"},     {"baseUrl", vendor.base_url() + "/v2/"},
                 {"authMode", "bearer"}, {"enabled", true},         {"apiKey", ""}};
    ok("save_provider_connection", edit);  // same origin, other path: the key stays
    EXPECT_EQ(ok("provider_has_key", {{"id", id}}), true);
    // Another host and port, with no key typed in. The old key must not go along to an address it
    // was not entered for.
    edit["baseUrl"] = "http://localhost:1/v1";
    ok("save_provider_connection", edit);
    EXPECT_EQ(ok("provider_has_key", {{"id", id}}), false);
    // The origin moves again, but this time with a key. Forgetting the old key must not discard
    // the new one, which is still found under the connection's first credential_ref.
    edit["baseUrl"] = "http://127.0.0.1:2/v1";
    edit["apiKey"] = "sk-for-new-host";
    ok("save_provider_connection", edit);
    EXPECT_EQ(read_provider_api_key(f.app.credentials(), conn["credential_ref"].get<std::string>()), "sk-for-new-host");
}

TEST_F(ProviderCommands, KeyStoreFailuresAreReported) {
    const Json conn = custom();
    const std::int64_t id = conn["id"];
    RefusingStore refusing;
    // The key is dealt with before the row. If the row went first, a failing store would keep a
    // key that no connection refers to.
    EXPECT_THROW(delete_provider(f.state.db, refusing, id), CommandError);
    EXPECT_EQ(ok("list_provider_connections").size(), 1u) << "a connection whose key stayed behind was deleted";
    // A store that cannot be read is an error and not the answer false, which would look like a
    // connection without a key.
    EXPECT_THROW(provider_has_stored_key(f.state.db, refusing, id), AiError);

    // The model exists so that a task route can point to it, which shows below what deleting the
    // connection does to the route.
    const std::int64_t route_model =
        ok("save_provider_model", {{"providerId", id}, {"modelId", "m"}, {"displayName", "m"},
                                   {"protocol", "chat_completions"}, {"endpointPath", "/chat/completions"},
                                   {"enabled", true}, {"available", true}, {"confirmAvailable", true}})["id"];
    ok("save_ai_task_route", {{"taskKind", "translation"}, {"providerModelId", route_model}});
    EXPECT_EQ(ok("delete_provider", {{"id", id}}), nullptr);
    EXPECT_EQ(ok("provider_has_key", {{"id", id}}), false);
    EXPECT_EQ(read_provider_api_key(f.app.credentials(), conn["credential_ref"].get<std::string>()), std::nullopt);
    // The route itself remains and only loses its model.
    EXPECT_EQ(ok("list_ai_task_routes")[0]["provider_model_id"], nullptr);
    EXPECT_EQ(error("delete_provider", {{"id", id}}), "Provider 不存在");
}

TEST_F(ProviderCommands, ListingRewritesOnlyRowsThatDiffer) {
    const std::int64_t id = ok("create_provider_template", {{"templateKind", "opencode_zen"}})["id"];
    f.db([&](Connection& c) {
        // Sets a known old time on each row, so that a later rewrite can be recognised by a newer
        // value.
        c.execute("UPDATE provider_models SET updated_at = 1 WHERE provider_id = ?1", id);
        // One template row drifted from its template; one hand row keeps what the user chose.
        c.execute("UPDATE provider_models SET protocol = 'chat_completions', endpoint_path = '/chat/completions' "
                  "WHERE provider_id = ?1 AND model_id = 'gpt-6-astra'", id);
        // Has the same differing values as the row above, but is marked as entered by hand, so
        // only the source can explain a different treatment.
        c.execute("UPDATE provider_models SET source = 'manual', protocol = 'chat_completions', "
                  "endpoint_path = '/chat/completions' WHERE provider_id = ?1 AND model_id = 'gpt-6-sol'", id);
    });
    // Listing the connections is what brings template rows back in line. The second call would
    // show up below if it touched rows that already match.
    ok("list_provider_connections");
    ok("list_provider_connections");
    const Json rewritten = f.db([&](Connection& c) {
        Statement s = c.query("SELECT model_id, protocol FROM provider_models WHERE provider_id = ?1 AND updated_at > 1", id);
        Json out = Json::array();
        while (s.step()) out.push_back({s.get_text(0), s.get_text(1)});
        return out;
    });
    // One row was rewritten, and it speaks the template's protocol again. The rows that matched
    // were left alone, as was the one entered by hand.
    EXPECT_EQ(rewritten, Json::array({Json::array({"gpt-6-astra", "responses"})}));
    EXPECT_EQ(model_named(id, "gpt-6-sol")["protocol"], "chat_completions");
}

TEST_F(ProviderCommands, RefreshFromBothDirectoryFormats) {
    // Standard format over two pages, with the key sent as a bearer token.
    const std::int64_t id = custom()["id"];
    // Two entries here and one on the second page make up the announced total of 3. "openai" maps
    // to chat_completions, while "gemini" is not a supported protocol.
    vendor.serve_get("/v1/models", {200, R"({"data":[{"id":"chat-a","protocol":"openai"},{"id":"gem","protocol":"gemini"}],)"
                                         R"("total":3,"next_url":"/v1/models?page=2"})"});
    vendor.serve_get("/v1/models?page=2", {200, R"({"data":[{"id":"resp-b","protocol":"responses","type":"llm"}],"total":3})"});
    const Json result = ok("refresh_provider_models", {{"providerId", id}});
    // All three entries were received, but only two can be used. The unknown one is stored as
    // well, so that the user can choose a protocol for it.
    EXPECT_EQ(result, (Json{{"available", 2}, {"message", "部分模型需要手动选择兼容协议后才可使用"}, {"received", 3},
                            {"source", "remote"}, {"unknown", 1}}));
    EXPECT_EQ(vendor.requests().back().headers.at("authorization"), "Bearer sk-local");
    const Json gem = model_named(id, "gem");
    EXPECT_EQ(gem["enabled"], false);
    // The reason is kept with the model: the unsupported name and the mark that a protocol is
    // still needed. The mark is also what blocks switching the model on below.
    EXPECT_EQ(gem["capabilities_json"], R"({"model_type":null,"needs_protocol":true,"unsupported_protocol":"gemini"})");
    EXPECT_EQ(model_named(id, "chat-a")["endpoint_path"], "/chat/completions");
    EXPECT_EQ(model_named(id, "resp-b")["capabilities_json"], R"({"model_type":"llm","protocol_from_remote":true})");
    EXPECT_NE(ok("list_provider_connections")[0]["last_models_refresh_at"], nullptr);
    EXPECT_EQ(error("set_provider_model_enabled", {{"id", gem["id"]}, {"enabled", true}}),
              "请先编辑模型并选择已支持的协议");

    // Aliyun format by page number, on a connection without auth.
    Json aliyun = ok("save_provider_connection", {{"displayName", "Bailian"}, {"baseUrl", vendor.base_url() + "/compatible-mode/v1"},
                                                  {"templateKind", "aliyun"}, {"authMode", "none"}, {"enabled", true},
                                                  {"modelsEndpoint", "/api/v1/models?page_size=2&page_no=1"}});
    vendor.serve_get("/api/v1/models?page_size=2&page_no=1",
                     {200, R"({"output":{"total":3,"page_no":1,"page_size":2,"models":[{"model":"qwen-a"},{"model":"qwen-b"}]}})"});
    vendor.serve_get("/api/v1/models?page_size=2&page_no=2",
                     {200, R"({"output":{"total":3,"page_no":2,"page_size":2,"models":[{"model":"qwen-c"}]}})"});
    EXPECT_EQ(ok("refresh_provider_models", {{"providerId", aliyun["id"]}})["received"], 3);
    EXPECT_EQ(models(aliyun["id"]).size(), 3u);
    // With authMode "none" the header must be absent, not merely empty.
    EXPECT_EQ(vendor.requests().back().headers.count("authorization"), 0u);
}

TEST_F(ProviderCommands, EntriesWithoutProtocolTakeTheProtocolTheConnectionSpeaks) {
    // A custom connection has no template default; what its usable models agree on stands in.
    const std::int64_t id = custom()["id"];
    // Stands for a model that the user enters and confirms by hand. Its protocol and path then
    // count towards what the connection is taken to speak.
    const auto hand = [&](const std::string& model_id, const std::string& protocol, const std::string& path) {
        ok("save_provider_model", {{"providerId", id}, {"modelId", model_id}, {"displayName", model_id}, {"protocol", protocol},
                                   {"endpointPath", path}, {"enabled", true}, {"available", true}, {"confirmAvailable", true}});
    };
    // Replaces the served directory with the given entries, then refreshes. Models saved by hand
    // need not be in the list.
    const auto refresh = [&](const std::string& listed) {
        vendor.serve_get("/v1/models", {200, R"({"data":[)" + listed + "]}"});
        return ok("refresh_provider_models", {{"providerId", id}});
    };

    // Nothing known yet: the entry waits for a protocol, as before.
    EXPECT_EQ(refresh(R"({"id":"m-1"})")["unknown"], 1);
    EXPECT_EQ(model_named(id, "m-1")["enabled"], false);

    // One model set by hand to Chat Completions: the waiting entry and a new one take it with its endpoint,
    // a marked one does not.
    hand("mine", "chat_completions", "/v1/chat/completions");
    const Json result = refresh(R"({"id":"m-1"},{"id":"m-2"},{"id":"g","protocol":"gemini"})");
    // Only listed entries are counted: m-1 and m-2. The hand-made model is usable too but is not
    // in the directory, and g names a protocol that is not supported.
    EXPECT_EQ(result["available"], 2);
    EXPECT_EQ(result["unknown"], 1);
    for (const char* model_id : {"m-1", "m-2"}) {
        const Json m = model_named(id, model_id);
        EXPECT_EQ(m["protocol"], "chat_completions") << model_id;
        // The path is copied from the hand-made model. The usual /chat/completions would also be
        // plausible, so the odd path proves where it came from.
        EXPECT_EQ(m["endpoint_path"], "/v1/chat/completions") << model_id;
        EXPECT_EQ(m["capabilities_json"].get<std::string>().find("needs_protocol"), std::string::npos) << model_id;
    }
    EXPECT_EQ(model_named(id, "m-1")["enabled"], true) << "it was off only while it waited for a protocol";
    EXPECT_EQ(model_named(id, "m-2")["enabled"], true);
    // Now the model is off by the user's choice and no longer for want of a protocol. The next
    // refresh must tell these two states apart.
    ok("set_provider_model_enabled", {{"id", model_named(id, "m-1")["id"]}, {"enabled", false}});
    refresh(R"({"id":"m-1"},{"id":"m-2"},{"id":"g","protocol":"gemini"})");
    EXPECT_EQ(model_named(id, "m-1")["enabled"], false) << "the user's switch is kept";

    // An entry whose type says it is no chat model is not given the connection's chat protocol.
    const Json typed = refresh(R"({"id":"m-2"},{"id":"e","type":"embedding"},{"id":"s","type":"audio"},{"id":"c","type":"chat"})");
    // m-2 and c count as available, e and s as unknown. A type of "chat" is treated like no type
    // at all, whereas embedding and audio keep the entry waiting.
    EXPECT_EQ(typed["available"], 2);
    EXPECT_EQ(typed["unknown"], 2);
    for (const char* model_id : {"e", "s"}) {
        const Json m = model_named(id, model_id);
        EXPECT_EQ(m["enabled"], false) << model_id;
        EXPECT_NE(m["capabilities_json"].get<std::string>().find(R"("needs_protocol":true)"), std::string::npos) << model_id;
    }
    EXPECT_EQ(model_named(id, "c")["protocol"], "chat_completions");
    EXPECT_EQ(model_named(id, "c")["enabled"], true);

    // Usable models that disagree leave a new entry unknown.
    hand("other", "responses", "/responses");
    EXPECT_EQ(refresh(R"({"id":"m-3"})")["unknown"], 1);
    EXPECT_EQ(model_named(id, "m-3")["capabilities_json"], R"({"model_type":null,"needs_protocol":true,"unsupported_protocol":null})");
}

TEST_F(ProviderCommands, ACustomConnectionsChosenProtocolServesItsChatModels) {
    // What the connection dialog saves for an OpenAI-compatible endpoint: the protocol as its provider type.
    Json conn = custom();
    // Saving with an id changes the existing connection. The blank key keeps the stored one
    // because the base URL is the same, and the refresh below needs it.
    conn = ok("save_provider_connection", {{"id", conn["id"]}, {"displayName", "Local"}, {"providerType", "chat_completions"},
                                           {"baseUrl", conn["base_url"]}, {"modelsEndpoint", conn["models_endpoint"]},
                                           {"authMode", "bearer"}, {"enabled", true}, {"apiKey", ""}});
    const std::int64_t id = conn["id"];
    EXPECT_EQ(conn["provider_type"], "chat_completions");
    EXPECT_EQ(conn["template_kind"], "custom");
    vendor.serve_get("/v1/models", {200, R"({"object":"list","data":[{"id":"chat-a","object":"model"},)"
                                         R"({"id":"chat-b","type":"chat"},{"id":"embed","type":"embedding"},)"
                                         R"({"id":"tts","type":"audio"},{"id":"claude","protocol":"anthropic"}]})"});
    const Json result = ok("refresh_provider_models", {{"providerId", id}});
    // chat-a and chat-b take the connection's protocol and claude brings its own, which makes
    // three. The embedding and audio entries make up the two unknown ones.
    EXPECT_EQ(result["available"], 3);
    EXPECT_EQ(result["unknown"], 2);
    for (const char* model_id : {"chat-a", "chat-b"}) {
        const Json m = model_named(id, model_id);
        EXPECT_EQ(m["protocol"], "chat_completions") << model_id;
        EXPECT_EQ(m["endpoint_path"], "/chat/completions") << model_id;
        EXPECT_EQ(m["enabled"], true) << model_id;
    }
    EXPECT_EQ(model_named(id, "claude")["protocol"], "anthropic_messages") << "the directory's own protocol wins";
    for (const char* model_id : {"embed", "tts"}) {
        EXPECT_EQ(model_named(id, model_id)["enabled"], false) << model_id << " is no chat model";
    }

    // The new model answers a test at once: saved connection, refresh, test.
    vendor.script({{200, R"({"choices":[{"message":{"content":"pong"}}]})"}});
    // No step in between confirms or enables the model: the refresh alone must leave it ready for
    // use.
    EXPECT_EQ(ok("test_provider_model", {{"providerModelId", model_named(id, "chat-a")["id"]}}),
              "连接成功（model=chat-a，协议=chat_completions）");
    // The endpoint is appended to the base URL, whose path is /v1.
    EXPECT_EQ(vendor.requests().back().path, "/v1/chat/completions");
}

TEST_F(ProviderCommands, AFailedRefreshLeavesTheOldList) {
    const std::int64_t id = custom()["id"];
    vendor.serve_get("/v1/models", {200, R"({"data":[{"id":"keep-a","protocol":"openai"}],"next":"/v1/models?p=2"})"});
    vendor.serve_get("/v1/models?p=2", {200, R"({"data":[{"id":"keep-b","protocol":"openai"}]})"});
    ok("refresh_provider_models", {{"providerId", id}});
    // Taken after a complete refresh of two pages, so there is a real list and a refresh time to
    // lose.
    const Json before = models(id);
    const Json connection_before = ok("list_provider_connections");

    struct Case {
        const char* what;
        FakeReply second_page;
        std::string error;
    };
    // The faults are on the second page, after a first page that is fine. The redirect is reported
    // and not followed. The oversize body is 4194305 bytes, one more than 4 MiB. The loop links
    // back to the first page, which has already been read.
    const std::vector<Case> cases = {
        {"server error", {500, "{}"}, "模型目录 HTTP 500，未修改已有目录"},
        {"redirect", {302, "", {{"Location", "/v1/other"}}}, "模型目录 HTTP 302，未修改已有目录"},
        {"oversize page", {200, std::string(4 * 1024 * 1024 + 1, ' ')}, "模型目录响应过大，未修改已有目录"},
        {"a bad entry", {200, R"({"data":[{"id":"new"},{"id":""}]})"}, "模型目录包含无效模型 ID，未修改已有目录"},
        {"a loop", {200, R"({"data":[{"id":"x"}],"next":"/v1/models"})"}, "模型目录分页循环或超过安全上限，未修改已有目录"},
    };
    for (const Case& c : cases) {
        // The first page now offers a model that is not yet known. If pages were stored as they
        // arrived, "only-new" would appear in the list.
        vendor.serve_get("/v1/models", {200, R"({"data":[{"id":"only-new","protocol":"openai"}],"next":"/v1/models?p=2"})"});
        vendor.serve_get("/v1/models?p=2", c.second_page);
        EXPECT_EQ(error("refresh_provider_models", {{"providerId", id}}), c.error) << c.what;
        EXPECT_EQ(models(id), before) << c.what;
        // The connection includes the time of its last refresh, so a failed attempt must not count
        // as one.
        EXPECT_EQ(ok("list_provider_connections"), connection_before) << c.what;
    }
    // A refresh that would need a 51st page stops after 50 requests.
    for (int page = 1; page <= 51; ++page) {
        vendor.serve_get(page == 1 ? "/v1/models" : "/v1/models?p=" + std::to_string(page),
                         {200, R"({"data":[{"id":"m)" + std::to_string(page) + R"("}],"next":"/v1/models?p=)" +
                                   std::to_string(page + 1) + "\"}"});
    }
    // The vendor's record covers the whole test, so the limit is measured as a difference.
    const std::size_t sent = vendor.requests().size();
    EXPECT_EQ(error("refresh_provider_models", {{"providerId", id}}), "模型目录分页循环或超过安全上限，未修改已有目录");
    EXPECT_EQ(vendor.requests().size() - sent, 50u);
    EXPECT_EQ(models(id), before);

    // A missing key is refused before any request.
    delete_provider_api_key(f.app.credentials(), ok("list_provider_connections")[0]["credential_ref"].get<std::string>());
    EXPECT_EQ(error("refresh_provider_models", {{"providerId", id}}), "未配置 API Key");
}

TEST_F(ProviderCommands, ModelTestsPerProtocol) {
    const std::int64_t id = custom()["id"];
    struct Case {
        std::string protocol, endpoint, reply, error;
    };
    // The test looks at the structure of the reply and not at its content: an empty message or an
    // empty output array is enough. An empty choices array or an output that is not an array
    // fails, and the message names the provider, model and protocol.
    const std::vector<Case> cases = {
        {"chat_completions", "/chat/completions", R"({"choices":[{"message":{"content":""}}]})", ""},
        {"chat_completions", "/chat/completions", R"({"choices":[]})",
         "API 错误: Provider=Local model=m-chat_completions 返回的 chat_completions 协议结构无效"},
        {"responses", "/responses", R"({"output":[]})", ""},
        {"responses", "/responses", R"({"output":{}})",
         "API 错误: Provider=Local model=m-responses 返回的 responses 协议结构无效"},
        {"anthropic_messages", "/messages", R"({"content":[{"type":"text","text":"pong"}]})", ""},
    };
    for (const Case& c : cases) {
        const Json model = ok("save_provider_model", {{"providerId", id}, {"modelId", "m-" + c.protocol},
                                                      {"displayName", "M"}, {"protocol", c.protocol},
                                                      {"endpointPath", c.endpoint}, {"enabled", true},
                                                      {"available", false}});
        // Clears the flag directly in the database, so that a true value afterwards can only come
        // from this test run and not from saving or an earlier case.
        f.db([&](Connection& conn) {
            conn.execute("UPDATE provider_models SET available = 0 WHERE id = ?1", model["id"].get<std::int64_t>());
        });
        vendor.script({{200, c.reply}});
        const Json reply = f.invoke("test_provider_model", {{"providerModelId", model["id"]}});
        if (c.error.empty()) {
            EXPECT_EQ(reply, (Json{{"ok", "连接成功（model=m-" + c.protocol + "，协议=" + c.protocol + "）"}}));
        } else {
            EXPECT_EQ(reply, (Json{{"error", c.error}}));
        }
        EXPECT_EQ(vendor.requests().back().path, "/v1" + c.endpoint);
        // A working reply makes the model available, and a reply of the wrong shape leaves it
        // unavailable.
        EXPECT_EQ(model_named(id, "m-" + c.protocol)["available"], c.error.empty()) << c.protocol << " " << c.reply;
    }
}

TEST_F(ProviderCommands, AnEditDuringATestKeepsAvailability) {
    const std::int64_t id = custom()["id"];
    const Json model = ok("save_provider_model", {{"providerId", id}, {"modelId", "slow"}, {"displayName", "Slow"},
                                                  {"protocol", "chat_completions"}, {"endpointPath", "/chat/completions"},
                                                  {"enabled", true}, {"available", false}});
    // The delay of 600 ms keeps the model test waiting for its reply while the settings are
    // edited.
    vendor.script({{200, R"({"choices":[{"message":{"content":"pong"}}]})", {}, std::chrono::milliseconds(600)}});
    // The command blocks until the vendor answers, so it needs a thread of its own; the edit is
    // made from this one.
    auto running = std::async(std::launch::async, [&] { return f.invoke("test_provider_model", {{"providerModelId", model["id"]}}); });
    // The edit must wait until the request has arrived. Made earlier, it might be read by the
    // model test as its starting state, and no change would be noticed.
    ASSERT_TRUE(testing::eventually([&] { return !vendor.requests().empty() && vendor.requests().back().method == "POST"; }));
    // Only the display name differs, and that is enough for the result to be dropped.
    ok("save_provider_model", {{"providerId", id}, {"modelId", "slow"}, {"displayName", "Renamed"},
                               {"protocol", "chat_completions"}, {"endpointPath", "/chat/completions"},
                               {"enabled", true}, {"available", false}});
    EXPECT_EQ(running.get(), (Json{{"error", "连接或模型设置在测试期间发生变化，请重试；未改变当前可用状态"}}));
    // The vendor's reply was a good one, so without the check for changes the model would have
    // become available.
    EXPECT_EQ(model_named(id, "slow")["available"], false);

    // Disables the connection, not the model. The refusal has to come before any request, hence
    // the count taken first.
    f.db([&](Connection& c) { c.execute("UPDATE provider_settings SET enabled = 0 WHERE id = ?1", id); });
    const std::size_t sent = vendor.requests().size();
    EXPECT_EQ(error("test_provider_model", {{"providerModelId", model["id"]}}), "Provider 或模型未启用");
    EXPECT_EQ(vendor.requests().size(), sent);
}

TEST_F(ProviderCommands, TheConnectionTestRedactsTheReply) {
    const Json legacy = ok("save_provider", {{"displayName", "Old"}, {"providerType", "custom"},
                                             {"baseUrl", vendor.base_url() + "/v1"}, {"model", "m"}, {"enabled", false}});
    // Saved without a key so far. The connection is also disabled, but the message is about the
    // key, and the successful test below shows that being disabled does not prevent this one.
    EXPECT_EQ(error("test_provider_connection", {{"id", legacy["id"]}}), "未配置 API Key");
    ok("save_provider", {{"id", legacy["id"]}, {"displayName", "Old"}, {"providerType", "custom"},
                         {"baseUrl", vendor.base_url() + "/v1"}, {"model", "m"}, {"enabled", false}, {"apiKey", "sk-old"}});
    // The \n stays an escape in the raw string and becomes a line break when the reply is parsed.
    // The first line repeats the header together with the key.
    vendor.script({{200, R"({"model":"m-1","choices":[{"finish_reason":"stop","message":{"content":"echo Authorization: Bearer sk-old\nbye"}}]})"}});
    // The header is replaced up to the end of its line, so the key does not appear in the message,
    // and the line break becomes a blank.
    EXPECT_EQ(ok("test_provider_connection", {{"id", legacy["id"]}}), "连接成功（model=m-1）：echo [redacted-header] bye");
    // The model named in the old-style settings does not become a row in the model list, and
    // neither does the test create one.
    EXPECT_EQ(models(legacy["id"]).size(), 0u);
}

}  // namespace
}  // namespace qalo
