/*
 * Takes a connection and a model through the steps that build an outgoing request and compares the
 * results with literal expectations. The chain runs from base URL and endpoint path to the final
 * URL, then to a JSON body for the chosen protocol, then to headers that depend on that URL; the
 * last tests cover the reply readers and the host rules. Most tests are tables, with refusals
 * either folded into strings or caught as exceptions. Isolated mode is read from one process-wide
 * environment variable, so the tests that depend on it hold a scope guard while they run.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/adapters.hpp"
#include "ai/output_error.hpp"
#include "ai/url.hpp"

namespace qalo {
namespace {

// Scope guard for the variable that switches isolated mode. Null removes the variable, so a test
// begins in normal mode whatever the environment held before. The destructor removes it as well
// instead of restoring an earlier value, so two guards must not overlap: the inner one would wipe
// out the outer one's setting.
struct IsolatedMode {
    explicit IsolatedMode(const char* value) {
        // The final 1 lets setenv overwrite; with 0, a value inherited from the shell would win
        // over the test's own.
        if (value) setenv("QALO_ISOLATED_TEST", value, 1);
        else unsetenv("QALO_ISOLATED_TEST");
    }
    ~IsolatedMode() { unsetenv("QALO_ISOLATED_TEST"); }
};

// The base URL may be empty when a test passes the finished URL separately, as the header tests
// do.
ProviderConnection connection_at(std::string base_url, std::string auth_mode = "bearer") {
    ProviderConnection c;
    c.display_name = "Test";
    c.base_url = std::move(base_url);
    c.auth_mode = std::move(auth_mode);
    return c;
}

// Capabilities are taken as raw text, not as a JSON value, so a case can also supply text that
// does not parse.
ProviderModel model_with(std::string protocol, std::string endpoint, std::string caps = "{}") {
    ProviderModel m;
    m.model_id = "m-1";
    m.protocol = std::move(protocol);
    m.endpoint_path = std::move(endpoint);
    m.capabilities_json = std::move(caps);
    return m;
}

// Folds both outcomes into one string, so a table row needs only one expected value. A URL cannot
// begin with "!", so a refusal is never mistaken for an address. An exception other than AiError
// escapes and fails the test.
std::string url_or_error(const std::string& base, const ProviderModel& model) {
    try {
        return build_model_endpoint_url(connection_at(base), model);
    } catch (const AiError& e) {
        EXPECT_EQ(e.kind(), AiError::Kind::Config);
        return "!" + e.message();
    }
}

TEST(ModelEndpointUrl, JoinsAndRefuses) {
    const IsolatedMode normal(nullptr);
    const auto chat = model_with("chat_completions", "/chat/completions");
    struct Case { std::string base; ProviderModel model; std::string expected; };
    // Joining strips trailing slashes from the base, lower-cases the host, drops a default port
    // and keeps the base's query behind the joined path: ":443/v1?x=1" plus "/chat/completions"
    // ends as "/v1/chat/completions?x=1". A gateway base without "/v1" gains it, while one that
    // already ends in it does not get a second. The "bad" rows pair an invalid base with blocking
    // capabilities and expect the protocol message, which fixes the order: capabilities are
    // checked before the URL is parsed. False, null or unparseable capabilities block nothing.
    const std::vector<Case> cases = {
        {"https://api.example.com/v1", chat, "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1///", chat, "https://api.example.com/v1/chat/completions"},
        {"https://API.Example.com", chat, "https://api.example.com/chat/completions"},
        {"https://api.example.com:443/v1?x=1", chat, "https://api.example.com/v1/chat/completions?x=1"},
        {"http://127.0.0.1:8080/base/", chat, "http://127.0.0.1:8080/base/chat/completions"},
        {"https://opencode.ai/zen", model_with("responses", "/responses"), "https://opencode.ai/zen/v1/responses"},
        {"https://opencode.ai/zen/go/v1/", model_with("anthropic_messages", "/messages"), "https://opencode.ai/zen/go/v1/messages"},
        {"api.example.com/v1", chat, "!Provider Base URL 无效"},
        {"https://", chat, "!Provider Base URL 无效"},
        {"ftp://api.example.com", chat, "!Provider Base URL 必须是无凭据的 http/https URL"},
        {"https://user:pw@api.example.com", chat, "!Provider Base URL 必须是无凭据的 http/https URL"},
        {"https://user@api.example.com", chat, "!Provider Base URL 必须是无凭据的 http/https URL"},
        {"https://api.example.com", model_with("chat_completions", "chat"), "!模型 endpoint 路径非法"},
        {"https://api.example.com", model_with("chat_completions", "/a/../b"), "!模型 endpoint 路径非法"},
        {"https://api.example.com", model_with("chat_completions", ""), "!模型 endpoint 路径非法"},
        {"bad", model_with("chat_completions", "/x", R"({"unsupported_protocol":"x"})"),
         "!此模型的接入协议尚未确认，请在模型设置中核对协议后再使用"},
        {"bad", model_with("chat_completions", "/x", R"({"needs_protocol":true})"),
         "!此模型的接入协议尚未确认，请在模型设置中核对协议后再使用"},
        {"https://a.example", model_with("chat_completions", "/x", R"({"unsupported_protocol":false})"), "https://a.example/x"},
        {"https://a.example", model_with("chat_completions", "/x", R"({"unsupported_protocol":null})"), "https://a.example/x"},
        {"https://a.example", model_with("chat_completions", "/x", "not json"), "https://a.example/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_or_error(c.base, c.model), c.expected) << c.base;
}

TEST(ModelEndpointUrl, IsolatedModeAdmitsOnlyLocalHosts) {
    const auto chat = model_with("chat_completions", "/v1");
    const std::string refused = "!隔离测试只允许本地模拟接口";
    struct Case { const char* mode; std::string base; bool admitted; };
    const std::vector<Case> cases = {
        {"1", "http://LocalHost:1", true},   {"1", "http://127.9.8.7", true},
        {"1", "http://[::1]:9", true},       {"1", "http://10.0.0.1", false},
        {"1", "https://api.example.com", false}, {"1", "http://127.0.0.1.example.com", false},
        {"0", "https://api.example.com", true},  {"yes", "https://api.example.com", true},
    };
    for (const auto& c : cases) {
        // Built inside the loop so that each row's value is gone before the next row sets its own.
        const IsolatedMode mode(c.mode);
        // Only the isolation message counts as a refusal here; the joined URL itself is covered by
        // the previous test.
        EXPECT_EQ(url_or_error(c.base, chat) != refused, c.admitted) << c.mode << " " << c.base;
    }
}

// Leaves temperature and the output limit untouched, so a test that wants them in the body sets
// them afterwards.
ModelRequest request_with(std::optional<std::string> system, std::vector<ChatMessage> messages) {
    ModelRequest r;
    r.model = "m-1";
    r.system = std::move(system);
    r.messages = std::move(messages);
    return r;
}

// The same conversation is rendered for each protocol to show where the system prompt goes: chat
// puts it in front as an extra system message, responses moves it to "instructions", and anthropic
// uses a "system" member and drops system turns from the message list.
TEST(ModelRequestBody, BaseBodiesPerProtocol) {
    const std::vector<ChatMessage> turns = {{"system", "s0"}, {"user", "u1"}};
    auto full = request_with("sys", turns);
    // The float is widened to double in the JSON, so 0.2f appears as 0.20000000298023224 in the
    // expected bodies. The responses body leaves temperature out even though it is set here.
    full.temperature = 0.2f;
    full.max_output_tokens = 1000;
    // An empty system prompt counts as none, so no empty message or member is sent. With no output
    // limit either, chat omits the field while anthropic falls back to 800.
    const auto bare = request_with("", turns);
    struct Case { std::string protocol; const ModelRequest* request; Json expected; };
    const std::vector<Case> cases = {
        {"chat_completions", &full,
         Json::parse(R"({"model":"m-1","messages":[{"role":"system","content":"sys"},{"role":"system","content":"s0"},
           {"role":"user","content":"u1"}],"max_tokens":1000,"temperature":0.20000000298023224})")},
        {"chat_completions", &bare,
         Json::parse(R"({"model":"m-1","messages":[{"role":"system","content":"s0"},{"role":"user","content":"u1"}]})")},
        {"responses", &full,
         Json::parse(R"({"model":"m-1","input":[{"role":"system","content":"s0"},{"role":"user","content":"u1"}],
           "instructions":"sys","max_output_tokens":1000})")},
        {"anthropic_messages", &full,
         Json::parse(R"({"model":"m-1","messages":[{"role":"user","content":"u1"}],"system":"sys","max_tokens":1000,
           "temperature":0.20000000298023224})")},
        {"anthropic_messages", &bare,
         Json::parse(R"({"model":"m-1","messages":[{"role":"user","content":"u1"}],"max_tokens":800})")},
    };
    for (const auto& c : cases) {
        const Json body = build_model_request_body(c.protocol, *c.request, {});
        // nlohmann::json keeps object keys sorted, so converting both sides makes the comparison
        // independent of member order; array order still counts.
        EXPECT_EQ(nlohmann::json(body), nlohmann::json(c.expected)) << c.protocol << ": " << body.dump();
        // Streaming is not this builder's decision, so the member must be absent, not merely
        // false.
        EXPECT_FALSE(body.contains("stream"));
    }
    try {
        build_model_request_body("gemini", full, {});
        FAIL();
    } catch (const AiError& e) {
        EXPECT_EQ(e.message(), "不支持的文件接口协议");
    }
}

// Attachments turn the content of the last user turn from a string into a list of parts, with the
// original text first and the files after it in their given order.
TEST(ModelRequestBody, AttachmentsGoIntoTheLastUserTurn) {
    const auto request = request_with("", {{"system", "s"}, {"user", "u1"}, {"assistant", "a"}, {"user", "u2"}});
    // The contents are raw bytes that the builder encodes: "ab" becomes "YWI=" and "abc" becomes
    // "YWJj". The empty PDF is still sent, with nothing after the "base64," prefix.
    const std::vector<ModelAttachment> files = {{"p.png", "image/png", "ab"}, {"d.pdf", "application/pdf", ""},
                                                {"v.wav", "audio/wav", "abc"}};
    struct Case { std::string protocol; std::string list; std::size_t index; Json content; };
    // The media type selects the kind of part, and the protocols differ on audio: chat has
    // "input_audio", responses sends it as a generic file and anthropic as a document. The index
    // is 2 for anthropic because its list has lost the system turn, which moves "u2" up by one
    // place.
    const std::vector<Case> cases = {
        {"chat_completions", "messages", 3, Json::parse(R"([{"type":"text","text":"u2"},
           {"type":"image_url","image_url":{"url":"data:image/png;base64,YWI="}},
           {"type":"file","file":{"filename":"d.pdf","file_data":"data:application/pdf;base64,"}},
           {"type":"input_audio","input_audio":{"data":"YWJj","format":"wav"}}])")},
        {"responses", "input", 3, Json::parse(R"([{"type":"input_text","text":"u2"},
           {"type":"input_image","image_url":"data:image/png;base64,YWI="},
           {"type":"input_file","filename":"d.pdf","file_data":"data:application/pdf;base64,"},
           {"type":"input_file","filename":"v.wav","file_data":"data:audio/wav;base64,YWJj"}])")},
        {"anthropic_messages", "messages", 2, Json::parse(R"([{"type":"text","text":"u2"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWI="}},
           {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":""}},
           {"type":"document","source":{"type":"base64","media_type":"audio/wav","data":"YWJj"}}])")},
    };
    for (const auto& c : cases) {
        const Json body = build_model_request_body(c.protocol, request, files);
        const Json& turns = body[c.list];
        EXPECT_EQ(nlohmann::json(turns[c.index]["content"]), nlohmann::json(c.content)) << c.protocol;
        // The earlier user turn must remain a plain string. Anthropic is exempt because index 1
        // there holds the assistant turn.
        EXPECT_TRUE(turns[1]["content"].is_string() || c.protocol == "anthropic_messages") << c.protocol;
    }
    try {
        // Without a user turn the files have nowhere to go, so the build fails instead of dropping
        // them or inventing a turn.
        build_model_request_body("chat_completions", request_with("", {{"assistant", "a"}}), files);
        FAIL();
    } catch (const AiError& e) {
        EXPECT_EQ(e.message(), "文件读取缺少用户请求");
    }
}

TEST(ModelRequestBody, StructuredOutputPerProtocol) {
    const Json schema = Json::parse(R"({"type":"object"})");
    const OutputFormat named = OutputFormat::json_schema("reply", schema);
    struct Case {
        const char* protocol;
        OutputFormat format;
        std::string added;  // the body's new members, or "!code message"
    };
    // Plain text adds nothing, whether the format is defaulted or spelled out. JSON object mode
    // passes for chat and is refused for responses, while a named schema takes a different shape
    // in each protocol. The blank-name row uses an unsupported protocol and still expects the
    // invalid-format code, so name and schema are checked before the protocol. An ideographic
    // space counts as blank, and a schema given as an array is refused.
    const std::vector<Case> cases = {
        {"chat_completions", {}, "{}"},
        {"anthropic_messages", {OutputFormat::Kind::Text, {}, nullptr}, "{}"},
        {"chat_completions", OutputFormat::json_object(), R"({"response_format":{"type":"json_object"}})"},
        {"responses", OutputFormat::json_object(), "!AI_OUTPUT_FORMAT_UNSUPPORTED 当前协议没有启用 JSON Object 参数"},
        {"chat_completions", named,
         R"({"response_format":{"type":"json_schema","json_schema":{"name":"reply","strict":true,"schema":{"type":"object"}}}})"},
        {"responses", named, R"({"text":{"format":{"type":"json_schema","name":"reply","strict":true,"schema":{"type":"object"}}}})"},
        {"anthropic_messages", named, R"({"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}}}})"},
        {"gemini", named, "!AI_OUTPUT_FORMAT_UNSUPPORTED 当前模型协议不支持结构化输出参数"},
        {"gemini", OutputFormat::json_schema("\u3000 ", schema), "!AI_OUTPUT_FORMAT_INVALID 结构化输出名称或 Schema 无效"},
        {"chat_completions", OutputFormat::json_schema("reply", Json::array()), "!AI_OUTPUT_FORMAT_INVALID 结构化输出名称或 Schema 无效"},
    };
    for (const auto& c : cases) {
        // Starts with one member that is erased again after the call, so what remains is exactly
        // what the call added; "{}" means that the body was left alone.
        Json body = {{"model", "m"}};
        std::string got;
        try {
            apply_output_format(c.protocol, body, c.format);
            body.erase("model");
            // Compared as text, so here the order in which members are added matters as well.
            got = body.dump();
        } catch (const AiOutputError& e) {
            got = "!" + e.code() + " " + e.message();
        }
        EXPECT_EQ(got, c.added) << c.protocol << " " << c.added;
    }
    // A refusal reaches the caller as a configuration error, without its code.
    ModelRequest request;
    request.output_format = OutputFormat::json_object();
    try {
        build_model_request_body("anthropic_messages", request, {});
        ADD_FAILURE();
    } catch (const AiError& e) {
        // what() puts the error kind's label in front of the text that message() returns alone.
        EXPECT_STREQ(e.what(), "配置错误: 当前协议没有启用 JSON Object 参数");
    }
    request.output_format = named;
    EXPECT_EQ(build_model_request_body("responses", request, {}).at("text").at("format").at("name"), "reply");
}

TEST(ModelRequestBody, Base64) {
    // Input lengths 1, 2 and 3 cover two, one and no padding characters. The 0xff 0xfe row needs
    // bytes treated as unsigned and the standard alphabet with "/", not the URL variant with "_".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

// Returns the first exact, case-sensitive match. The marker for a missing header differs from an
// empty string, so a header sent with an empty value does not pass as absent.
std::string header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return "<none>";
}

TEST(ModelRequestHeaders, AuthenticationPerModeAndGateway) {
    const IsolatedMode normal(nullptr);
    struct Case {
        std::string mode, url, protocol;
        std::string authorization, api_key, version, session;
    };
    const std::string none = "<none>";
    // The URL can override the connection's mode: a bearer connection calling the gateway's
    // messages endpoint sends the key as x-api-key, while its responses endpoint keeps
    // Authorization. The session header appears only for gateway URLs, and the version header goes
    // with the anthropic protocol. Plain http is accepted for a private address even with a key,
    // and for a public host only when the mode sends no key.
    const std::vector<Case> cases = {
        {"bearer", "https://api.example.com/v1/chat/completions", "chat_completions", "Bearer k", none, none, none},
        {"api_key", "https://api.example.com/v1/messages", "anthropic_messages", none, "k", "2023-06-01", none},
        {"none", "https://api.example.com/v1/responses", "responses", none, none, none, none},
        {"bearer", "https://opencode.ai/zen/v1/messages", "anthropic_messages", none, "k", "2023-06-01", "sess"},
        {"bearer", "https://opencode.ai/zen/go/v1/responses", "responses", "Bearer k", none, none, "sess"},
        {"bearer", "http://192.168.1.20:11434/v1/chat/completions", "chat_completions", "Bearer k", none, none, none},
        {"none", "http://api.example.com/v1/chat/completions", "chat_completions", none, none, none, none},
    };
    for (const auto& c : cases) {
        const auto h = model_request_headers(connection_at("", c.mode), "k", c.url, c.protocol, "sess");
        // Expected on every row, whatever the mode; this literal has to change together with the
        // string the builder sends.
        EXPECT_EQ(header(h, "User-Agent"), "qalo-desktop/0.3.24");
        EXPECT_EQ(header(h, "Authorization"), c.authorization) << c.url;
        EXPECT_EQ(header(h, "x-api-key"), c.api_key) << c.url;
        EXPECT_EQ(header(h, "anthropic-version"), c.version) << c.url;
        EXPECT_EQ(header(h, "x-opencode-session"), c.session) << c.url;
    }
}

TEST(ModelRequestHeaders, Refusals) {
    const IsolatedMode normal(nullptr);
    struct Case { std::string mode, key, url; std::string text_part; };
    // The key with a line break would end its header and start another, so it is refused with the
    // header's name in the message. The last two rows would send a key over plain http to a public
    // host, once by name and once by address.
    const std::vector<Case> cases = {
        {"oauth", "k", "https://a.example/x", "未识别的 API 鉴权方式"},
        {"bearer", "sk-secret\nX: y", "https://a.example/x", "Authorization"},
        {"bearer", "sk-secret", "http://api.example.com/x", "https"},
        {"api_key", "sk-secret", "http://8.8.8.8/x", "https"},
    };
    for (const auto& c : cases) {
        try {
            model_request_headers(connection_at("", c.mode), c.key, c.url, "chat_completions", "s");
            ADD_FAILURE() << c.url;
        } catch (const AiError& e) {
            EXPECT_EQ(e.kind(), AiError::Kind::Config);
            EXPECT_NE(e.message().find(c.text_part), std::string::npos) << e.message();
            // The message may reach the user or a log, so it must not quote the key.
            EXPECT_EQ(e.message().find("sk-secret"), std::string::npos);
        }
    }
}

TEST(ModelRequestBody, GatewayResponsesAreNotStored) {
    const IsolatedMode normal(nullptr);
    Json body = {{"model", "m"}, {"previous_response_id", "r"}, {"store", true}};
    // Edits the body in place: the reference to an earlier response is removed and "store" is
    // forced to false, even when the caller set it to true.
    prepare_gateway_body(body, "https://opencode.ai/zen/v1/responses", "responses");
    EXPECT_EQ(body.dump(), R"({"model":"m","store":false})");
    Json other = {{"previous_response_id", "r"}};
    // Same path on another host: the host decides, so this body keeps its reference.
    prepare_gateway_body(other, "https://api.example.com/zen/v1/responses", "responses");
    EXPECT_TRUE(other.contains("previous_response_id"));
}

TEST(ReplyReaders, ContentTextAndNames) {
    // List parts are joined without a separator, and a part's text may be a string or an object
    // with "value". A blank string gives no text at all, while a string with other characters
    // keeps its outer spaces. An object outside a list is not read, even if it has "value".
    EXPECT_EQ(content_text(Json::parse(R"(["",{"text":"a"},{"text":{"value":"b"}}])")), "ab");
    EXPECT_EQ(content_text(Json("   ")), std::nullopt);
    EXPECT_EQ(content_text(Json(" x ")), " x ");
    EXPECT_EQ(content_text(Json::parse(R"({"value":"v"})")), std::nullopt);
    EXPECT_EQ(content_text(Json(7)), std::nullopt);
    // An empty name is still the provider's answer and is kept; the requested name steps in only
    // when the member is not a string.
    EXPECT_EQ(reply_model_name(Json::parse(R"({"model":""})"), "m"), "");
    EXPECT_EQ(reply_model_name(Json::parse(R"({"model":3})"), "m"), "m");
    // Entries without content and parts whose text is missing or not a string are skipped, not
    // turned into empty strings.
    const auto parts = output_part_texts(Json::parse(
        R"([{"type":"reasoning"},{"content":[{"text":"a"},{"text":1},{"type":"x"},{"text":"b"}]}])"));
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
}

TEST(LocalHosts, OneRule) {
    // The check expects a host in normalised form: four-part IPv4 and bracketed IPv6. The short
    // form "127.0.0" therefore fails here, while short forms inside a URL are expanded by the
    // parser first.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true}, {"LOCALHOST", true}, {"127.0.0.1", true}, {"127.255.0.9", true},
        {"[::1]", true}, {"128.0.0.1", false}, {"127.0.0", false}, {"localhost.example", false}, {"[::2]", false}};
    for (const auto& [host, local] : cases) EXPECT_EQ(is_local_host(host), local) << host;
    EXPECT_TRUE(is_private_network_host("172.16.0.1"));
    EXPECT_FALSE(is_private_network_host("172.32.0.1"));
    // Text that does not parse counts as not local and does not throw.
    EXPECT_FALSE(is_local_endpoint("not a url"));
}

// Addresses are read as the transfer reads them: a host that a hand-written parser and
// curl would see differently is the host curl connects to.
TEST(RequestUrls, ReadAsTheTransferReadsThem) {
    struct Case {
        std::string text;
        std::string serialized;  // empty: not an address
        bool local;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1\\@evil.com/", "http://127.0.0.1\\@evil.com/", false},
        {"http://127.1/v1", "http://127.0.0.1/v1", true},
        {"http://2130706433:8080/", "http://127.0.0.1:8080/", true},
        {"http://0x7f.1/", "http://127.0.0.1/", true},
        {"http://127.0.0.1.example.com/", "http://127.0.0.1.example.com/", false},
        {"http://[0:0:0:0:0:0:0:1]:9", "http://[::1]:9/", true},
        {"HTTPS://API.Example.com:443/v1/../v2?x=1", "https://api.example.com/v2?x=1", false},
        {"http://vendor.example:080/", "http://vendor.example/", false},
        {"http://vendor.example\\v1", "", false},
        {"http:///vendor.example", "", false},
        {"http://vendor.example:65536/", "", false},
        {"http://[::1%25lo]/", "", false},
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.text);
        EXPECT_EQ(url ? url->serialize() : "", c.serialized) << c.text;
        EXPECT_EQ(is_local_endpoint(c.text), c.local) << c.text;
    }
    // The address parses, but the part before "@" counts as credentials, so the builder refuses
    // it.
    EXPECT_EQ(url_or_error("http://127.0.0.1\\@evil.com", model_with("chat_completions", "/v1")),
              "!Provider Base URL 必须是无凭据的 http/https URL");
    const IsolatedMode isolated("1");
    // Isolated mode judges the normalised host, so the decimal spelling is admitted and the built
    // URL carries the dotted form.
    EXPECT_EQ(url_or_error("http://2130706433:1", model_with("chat_completions", "/v1")), "http://127.0.0.1:1/v1");
}

}  // namespace
}  // namespace qalo
