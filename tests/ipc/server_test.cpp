#include "ipc/server.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ipc_client.hpp"

namespace qalo {
namespace {

using nlohmann::json;
using testing::HandshakeOptions;
using testing::HttpRequestOptions;
using testing::IpcClient;

constexpr std::string_view index_html = "<!doctype html><title>Qalo</title>";
constexpr std::string_view app_js = "console.log('ready');";
constexpr EmbeddedFile test_assets[] = {{"index.html", index_html}, {"assets/app-1.js", app_js}};

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What reached on_call. "hold" calls keep their reply for the test to answer later.
class CallLog {
public:
    void handle(IpcCall call) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({call.cmd, call.bytes_payload});
        }
        if (call.cmd == "echo") {
            call.reply(IpcReply::result({{"cmd", call.cmd}, {"args", *call.args}}));
        } else if (call.cmd == "fail") {
            call.reply(IpcReply::failure("boom"));
        } else if (call.cmd == "twice") {
            call.reply(IpcReply::result(1));
            call.reply(IpcReply::result(2));
        } else if (call.cmd == "throw") {
            throw std::runtime_error("kaput");
        } else if (call.cmd == "hold") {
            std::lock_guard lock(mutex_);
            held_.push_back(call.reply);
            changed_.notify_all();
        }
    }

    std::vector<ReplyFn> wait_held(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
        return held_;
    }

    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

    std::pair<std::string, bool> last() {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? std::pair<std::string, bool>{} : seen_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, bool>> seen_;
    std::vector<ReplyFn> held_;
};

// A started server on any free port whose calls go to `log`.
struct Served {
    explicit Served(int launch_validity_seconds = 10, std::uint16_t preferred_port = 0)
        : server(options(launch_validity_seconds, preferred_port)) {
        server.start();
    }

    IpcServer::Options options(int validity, std::uint16_t preferred_port) {
        IpcServer::Options o;
        o.preferred_port = preferred_port;
        o.assets = test_assets;
        o.on_call = [this](IpcCall call) { log.handle(std::move(call)); };
        o.launch_validity_seconds = validity;
        return o;
    }

    std::string csp() const {
        const std::string port = std::to_string(server.port());
        return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
               "connect-src 'self' ws://127.0.0.1:" + port + " ws://localhost:" + port +
               "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
    }

    CallLog log;
    IpcServer server;
};

// ---- who may open the socket ----

enum class Launch { Fresh, Replayed, Expired };

struct HandshakeCase {
    const char* name;
    Launch launch;
    std::function<HandshakeOptions(const std::string& port, const std::string& token)> options;
    unsigned status;
};

class IpcServerHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(IpcServerHandshake, OpensOnlyForTheLaunchedWindow) {
    const HandshakeCase& c = GetParam();
    Served served(c.launch == Launch::Expired ? 0 : 10);
    IpcClient client(served.server.port());
    const std::string url = served.server.new_launch_url();
    if (c.launch == Launch::Replayed) {
        IpcClient first(served.server.port());
        ASSERT_EQ(first.launch(url).status, 302u);
    }
    const auto launched = client.launch(url);
    if (c.launch == Launch::Fresh) {
        ASSERT_EQ(launched.status, 302u);
    } else {
        EXPECT_EQ(launched.status, 403u);
        EXPECT_FALSE(launched.header("set-cookie"));
        EXPECT_EQ(client.session_token(), "");
    }

    const std::string port = std::to_string(served.server.port());
    EXPECT_EQ(client.try_connect(c.options(port, client.session_token())), c.status);
    if (c.status == 101) {
        EXPECT_EQ(client.call("echo", {{"n", 1}})["ok"]["args"], json({{"n", 1}}));
        EXPECT_EQ(served.log.calls(), 1u);
    } else {
        EXPECT_FALSE(client.is_open());
        EXPECT_EQ(served.log.calls(), 0u);
    }
}

HandshakeOptions defaults(const std::string&, const std::string&) { return {}; }

INSTANTIATE_TEST_SUITE_P(
    IpcServer, IpcServerHandshake,
    ::testing::Values(
        HandshakeCase{"Launched", Launch::Fresh, defaults, 101},
        HandshakeCase{"LocalhostName", Launch::Fresh,
                      [](const std::string& port, const std::string&) {
                          HandshakeOptions o;
                          o.host = "localhost:" + port;
                          return o;
                      },
                      101},
        HandshakeCase{"CookieAmongOthers", Launch::Fresh,
                      [](const std::string&, const std::string& token) {
                          HandshakeOptions o;
                          o.cookie = "theme=dark; qalo_session=" + token + "; lang=en";
                          return o;
                      },
                      101},
        HandshakeCase{"NoCookie", Launch::Fresh,
                      [](const std::string&, const std::string&) {
                          HandshakeOptions o;
                          o.omit_cookie = true;
                          return o;
                      },
                      403},
        HandshakeCase{"WrongCookie", Launch::Fresh,
                      [](const std::string&, const std::string&) {
                          HandshakeOptions o;
                          o.cookie = "qalo_session=" + std::string(64, '0');
                          return o;
                      },
                      403},
        HandshakeCase{"TokenUnderOtherCookieName", Launch::Fresh,
                      [](const std::string&, const std::string& token) {
                          HandshakeOptions o;
                          o.cookie = "qalo_session2=" + token;
                          return o;
                      },
                      403},
        HandshakeCase{"ForeignOrigin", Launch::Fresh,
                      [](const std::string&, const std::string&) {
                          HandshakeOptions o;
                          o.origin = "http://evil.example";
                          return o;
                      },
                      403},
        HandshakeCase{"OriginOfTheOtherLoopbackName", Launch::Fresh,
                      [](const std::string& port, const std::string&) {
                          HandshakeOptions o;
                          o.origin = "http://localhost:" + port;
                          return o;
                      },
                      403},
        HandshakeCase{"NoOrigin", Launch::Fresh,
                      [](const std::string&, const std::string&) {
                          HandshakeOptions o;
                          o.omit_origin = true;
                          return o;
                      },
                      403},
        HandshakeCase{"RebindingHost", Launch::Fresh,
                      [](const std::string& port, const std::string&) {
                          HandshakeOptions o;
                          o.host = "evil.example:" + port;  // Origin follows it, as a rebound page's would
                          return o;
                      },
                      403},
        HandshakeCase{"NoHost", Launch::Fresh,
                      [](const std::string& port, const std::string&) {
                          HandshakeOptions o;
                          o.omit_host = true;
                          o.origin = "http://127.0.0.1:" + port;
                          return o;
                      },
                      403},
        HandshakeCase{"ReplayedLaunchUrl", Launch::Replayed, defaults, 403},
        HandshakeCase{"ExpiredLaunchUrl", Launch::Expired, defaults, 403}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

TEST(IpcServerLaunch, TradesANonceForASessionCookie) {
    Served served;
    const std::string url = served.server.new_launch_url();
    EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/launch\\?nonce=[0-9a-f]{64}")));
    EXPECT_TRUE(url.starts_with(served.server.origin() + "/"));

    IpcClient client(served.server.port());
    const auto reply = client.launch(url);
    EXPECT_EQ(reply.status, 302u);
    EXPECT_EQ(reply.header("location"), "/index.html");
    EXPECT_TRUE(std::regex_match(reply.header("set-cookie").value_or(""),
                                 std::regex("qalo_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")));

    IpcClient other(served.server.port());
    other.launch(served.server.new_launch_url());
    EXPECT_NE(other.session_token(), client.session_token());
}

// ---- plain HTTP ----

struct HttpCase {
    const char* name;
    std::string method;
    std::string target;
    std::function<void(HttpRequestOptions&, const std::string& port)> tweak;
    unsigned status;
    std::string_view body;  // checked on 200
    const char* content_type = nullptr;
};

TEST(IpcServerHttp, ServesAssetsWithoutCookieAndRefusesTheRest) {
    Served served;
    const std::string port = std::to_string(served.server.port());
    const auto none = [](HttpRequestOptions&, const std::string&) {};
    const auto host = [](std::string value) {
        return [value](HttpRequestOptions& o, const std::string& p) { o.host = value + p; };
    };
    const std::vector<HttpCase> cases = {
        {"root", "GET", "/", none, 200, index_html, "text/html; charset=utf-8"},
        {"index by name", "GET", "/index.html", none, 200, index_html, "text/html; charset=utf-8"},
        {"script", "GET", "/assets/app-1.js", none, 200, app_js, "text/javascript; charset=utf-8"},
        {"query string ignored", "GET", "/assets/app-1.js?v=2", none, 200, app_js, nullptr},
        {"HEAD", "HEAD", "/assets/app-1.js", none, 200, "", "text/javascript; charset=utf-8"},
        {"localhost name", "GET", "/index.html", host("localhost:"), 200, index_html, nullptr},
        {"unknown asset", "GET", "/missing.js", none, 404, {}},
        {"climbing out", "GET", "/../index.html", none, 404, {}},
        {"POST", "POST", "/index.html", none, 405, {}},
        {"DELETE", "DELETE", "/index.html", none, 405, {}},
        {"ipc without upgrade", "GET", "/ipc", none, 400, {}},
        {"ipc by POST", "POST", "/ipc", none, 400, {}},
        {"unknown nonce", "GET", "/launch?nonce=" + std::string(64, 'a'), none, 403, {}},
        {"no nonce", "GET", "/launch", none, 403, {}},
        {"rebinding host", "GET", "/index.html", host("evil.example:"), 403, {}},
        {"other port", "GET", "/index.html", [](HttpRequestOptions& o, const std::string&) { o.host = "127.0.0.1:1"; },
         403, {}},
        {"host without port", "GET", "/index.html", [](HttpRequestOptions& o, const std::string&) { o.host = "127.0.0.1"; },
         403, {}},
        {"no host", "GET", "/index.html", [](HttpRequestOptions& o, const std::string&) { o.omit_host = true; }, 403, {}},
        {"second host", "GET", "/index.html",
         [](HttpRequestOptions& o, const std::string&) { o.headers.emplace_back("Host", "evil.example"); }, 403, {}},
    };
    for (const HttpCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequestOptions options;
        options.method = c.method;
        options.headers.emplace_back("Origin", "http://evil.example");
        c.tweak(options, port);
        const auto reply = testing::http_request(served.server.port(), c.target, options);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(reply.header("access-control-allow-origin"));
        EXPECT_FALSE(reply.header("set-cookie"));
        if (c.status != 200) continue;
        EXPECT_EQ(reply.body, c.body);
        if (c.content_type) {
            EXPECT_EQ(reply.header("content-type"), c.content_type);
        }
        EXPECT_EQ(reply.header("content-security-policy"), served.csp());
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
        if (c.method == "HEAD") {
            EXPECT_EQ(reply.header("content-length"), std::to_string(app_js.size()));
        }
    }
    EXPECT_EQ(testing::http_request(served.server.port(), "/").header("cache-control"), "no-cache");
    EXPECT_EQ(served.log.calls(), 0u);
}

// ---- calls and events ----

class IpcServerCalls : public ::testing::Test {
protected:
    Served served;
    std::unique_ptr<IpcClient> client = IpcClient::connected(served.server.new_launch_url());
};

TEST_F(IpcServerCalls, AnswersResultsAndFailuresWithTheCallsId) {
    EXPECT_EQ(client->call("echo", {{"a", 1}}), json({{"id", 1}, {"ok", {{"cmd", "echo"}, {"args", {{"a", 1}}}}}}));
    EXPECT_EQ(client->call("fail", json::object()), json({{"id", 2}, {"error", "boom"}}));
    EXPECT_EQ(client->call("throw", json::object()), json({{"id", 3}, {"error", "kaput"}}));

    client->send_text(R"({"id":"s-1","cmd":"echo"})");
    EXPECT_EQ(client->await_reply("s-1")["ok"]["args"], json::object());

    // A second answer to one call never reaches the window.
    EXPECT_EQ(client->call("twice", json::object()), json({{"id", 4}, {"ok", 1}}));
    EXPECT_EQ(client->call("echo", json::object())["id"], 5);
    EXPECT_FALSE(client->next_message(std::chrono::milliseconds(0)));
}

TEST_F(IpcServerCalls, MatchesAnswersGivenInTheOppositeOrder) {
    const json first = client->send_call("hold", {{"n", 1}});
    const json second = client->send_call("hold", {{"n", 2}});
    const auto replies = served.log.wait_held(2);
    ASSERT_EQ(replies.size(), 2u);
    std::thread([&] { replies[1](IpcReply::result("second")); }).join();
    replies[0](IpcReply::result("first"));

    EXPECT_EQ(client->next_message(), json({{"id", second}, {"ok", "second"}}));
    EXPECT_EQ(client->next_message(), json({{"id", first}, {"ok", "first"}}));
}

TEST_F(IpcServerCalls, AnswersMalformedFramesAndKeepsTheSocket) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::pair<std::string, json>> frames = {
        {"not json", nullptr},
        {R"({"id":1,"cmd":"echo")", nullptr},
        {R"([1,"echo"])", nullptr},
        {R"({"cmd":"echo"})", nullptr},
        {R"({"id":{"n":1},"cmd":"echo"})", nullptr},
        {R"({"id":11})", 11},
        {R"({"id":"x","cmd":5})", "x"},
        {R"({"id":12,"cmd":"echo","args":)" + deep + "}", nullptr},
    };
    for (const auto& [frame, id] : frames) {
        SCOPED_TRACE(frame);
        client->send_text(frame);
        const auto reply = client->next_message();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["id"], id);
        EXPECT_TRUE((*reply)["error"].is_string());
        EXPECT_FALSE(reply->contains("ok"));
    }
    EXPECT_TRUE(client->is_open());
    EXPECT_EQ(served.log.calls(), 0u);
    EXPECT_EQ(client->call("echo", {{"still", true}})["ok"]["args"], json({{"still", true}}));
}

TEST_F(IpcServerCalls, BinaryFrameIsABytesCall) {
    std::string frame = "{\"id\":7,\"cmd\":\"echo\"}\n";
    frame += std::string("\0\x01\xff" "payload", 10);
    client->send_binary(frame);
    EXPECT_EQ(client->await_reply(7), json({{"id", 7}, {"ok", {{"cmd", "echo"}, {"args", nullptr}}}}));
    EXPECT_EQ(served.log.last(), std::make_pair(std::string("echo"), true));
}

TEST_F(IpcServerCalls, MessagesUpToTheLimitAreReadLargerOnesCloseTheSocket) {
    const std::size_t limit = 16u * 1024u * 1024u;
    const std::string head = R"({"id":1,"cmd":"fail","args":")";
    std::string frame = head + std::string(limit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(frame.size(), limit);
    // Generous waits: moving 16 MiB through a sanitiser build is slow.
    const auto patience = std::chrono::minutes(2);
    client->send_text(frame);
    EXPECT_EQ(client->await_reply(1, patience)["error"], "boom");

    frame.insert(head.size(), "x");
    client->send_text(std::move(frame));
    EXPECT_EQ(client->wait_closed(patience), 1009);  // message too big
}

TEST_F(IpcServerCalls, EventsReachEveryWindow) {
    auto second = IpcClient::connected(served.server.new_launch_url());
    EXPECT_EQ(served.server.connection_count(), 2u);
    served.server.emit("quick-capture", {{"text", "note"}});
    const json expected = {{"event", "quick-capture"}, {"payload", {{"text", "note"}}}};
    EXPECT_EQ(client->next_event(), expected);
    EXPECT_EQ(second->next_event(), expected);
}

TEST_F(IpcServerCalls, ReplyAfterTheWindowLeftIsDropped) {
    client->send_call("hold", json::object());
    const auto replies = served.log.wait_held(1);
    ASSERT_EQ(replies.size(), 1u);
    client->close();
    ASSERT_TRUE(eventually([&] { return served.server.connection_count() == 0; }));

    std::thread([&] { replies[0](IpcReply::result("late")); }).join();
    served.server.emit("ai-job-finished", json::object());

    auto next = IpcClient::connected(served.server.new_launch_url());
    EXPECT_EQ(next->call("echo", json::object())["ok"]["cmd"], "echo");
    EXPECT_FALSE(next->next_message(std::chrono::milliseconds(0)));
}

TEST_F(IpcServerCalls, StopClosesSocketsAndLaterUseIsHarmless) {
    client->send_call("hold", json::object());
    const auto replies = served.log.wait_held(1);
    ASSERT_EQ(replies.size(), 1u);

    served.server.stop();
    EXPECT_EQ(client->wait_closed(), 1001);  // going away
    EXPECT_EQ(served.server.connection_count(), 0u);
    served.server.stop();
    replies[0](IpcReply::result("late"));
    served.server.emit("quick-capture", json::object());
    EXPECT_EQ(testing::http_request(served.server.port(), "/").status, 0u);
}

// ---- the port ----

TEST(IpcServerPort, KeepsAFreePreferredPortAndFallsBackWhenTaken) {
    std::uint16_t previous = 0;
    {
        Served first;
        previous = first.server.port();
        ASSERT_NE(previous, 0);
        Served crowded(10, previous);
        EXPECT_NE(crowded.server.port(), previous);
        EXPECT_NE(crowded.server.port(), 0);
        EXPECT_EQ(IpcClient::connected(crowded.server.new_launch_url())->call("echo", json::object())["ok"]["cmd"],
                  "echo");
    }
    Served again(10, previous);
    EXPECT_EQ(again.server.port(), previous);
    EXPECT_EQ(again.server.origin(), "http://127.0.0.1:" + std::to_string(previous));
}

}  // namespace
}  // namespace qalo
