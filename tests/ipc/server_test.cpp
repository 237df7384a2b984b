/*
 * Tests the server's HTTP side against live servers: what a launch link gives, which handshakes
 * open the socket, which plain requests are served and which port gets bound. A launch link
 * carries a nonce; following it sets a session cookie, and the client's handshake then presents
 * that cookie's token. The launch therefore has to come before the handshake. Most checks are
 * tables of cases, each row changing one thing in an otherwise good request and naming the
 * expected status.
 */
#include "ipc/server.hpp"

#include <functional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_fixture.hpp"
#include "support/ipc_client.hpp"

namespace qalo {
namespace {

using nlohmann::json;
using testing::HandshakeOptions;
using testing::HttpRequestOptions;
using testing::IpcClient;
using testing::Served;
using testing::app_js;
using testing::index_html;

// ---- who may open the socket ----

enum class Launch { Fresh, Replayed, Expired };

// One handshake attempt. The options are built by a function because the port and the session
// token are known only once the server runs and the client has launched. The status is the answer
// to the upgrade request: 101 opens the socket, 403 refuses it.
struct HandshakeCase {
    // Ends up in the test's name through the generator at the end of the suite, so it must be
    // unique and made of letters and digits.
    const char* name;
    Launch launch;
    std::function<HandshakeOptions(const std::string& port, const std::string& token)> options;
    unsigned status;
};

class IpcServerHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(IpcServerHandshake, OpensOnlyForTheLaunchedWindow) {
    const HandshakeCase& c = GetParam();
    // A validity of 0 seconds makes the link stale by the time it is followed, without a sleep in
    // the test.
    Served served(c.launch == Launch::Expired ? 0 : 10);
    IpcClient client(served.server.port());
    const std::string url = served.server.new_launch_url();
    // Another client uses the link up first, so the client under test meets a nonce that has
    // already been spent.
    if (c.launch == Launch::Replayed) {
        IpcClient first(served.server.port());
        ASSERT_EQ(first.launch(url).status, 302u);
    }
    const auto launched = client.launch(url);
    if (c.launch == Launch::Fresh) {
        ASSERT_EQ(launched.status, 302u);
    } else {
        // A stale link redirects to the page just as a good one does. The difference is the
        // missing cookie, which leaves the client with an empty token for the handshake below.
        EXPECT_EQ(launched.status, 302u);
        EXPECT_EQ(launched.header("location"), "/index.html");
        EXPECT_FALSE(launched.header("set-cookie"));
        EXPECT_EQ(client.session_token(), "");
    }

    const std::string port = std::to_string(served.server.port());
    EXPECT_EQ(client.try_connect(c.options(port, client.session_token())), c.status);
    if (c.status == 101) {
        // A 101 alone would not show that the socket carries calls, so one is sent through to the
        // log. On refusal the log must stay empty.
        EXPECT_EQ(client.call("echo", {{"n", 1}})["ok"]["args"], json({{"n", 1}}));
        EXPECT_EQ(served.log.calls(), 1u);
    } else {
        EXPECT_FALSE(client.is_open());
        EXPECT_EQ(served.log.calls(), 0u);
    }
}

// Leaves the client's own choice of headers untouched, so the row's launch state alone decides the
// outcome.
HandshakeOptions defaults(const std::string&, const std::string&) { return {}; }

INSTANTIATE_TEST_SUITE_P(
    IpcServer, IpcServerHandshake,
    ::testing::Values(
        HandshakeCase{"Launched", Launch::Fresh, defaults, 101},
        HandshakeCase{"LocalhostName", Launch::Fresh,
                      [](const std::string& port, const std::string&) {
                          HandshakeOptions o;
                          // The origin follows the host, so both say localhost and the handshake
                          // passes. Compare the row further down where only the origin does.
                          o.host = "localhost:" + port;
                          return o;
                      },
                      101},
        HandshakeCase{"CookieAmongOthers", Launch::Fresh,
                      [](const std::string&, const std::string& token) {
                          HandshakeOptions o;
                          // The session cookie stands between two others, so it has to be found by
                          // name within the list and not only at the start of the header.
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
                          // Has the length and alphabet of a real token but was never issued, so
                          // checking the shape of the value is not enough.
                          o.cookie = "qalo_session=" + std::string(64, '0');
                          return o;
                      },
                      403},
        HandshakeCase{"TokenUnderOtherCookieName", Launch::Fresh,
                      [](const std::string&, const std::string& token) {
                          HandshakeOptions o;
                          // The token is genuine and the name merely begins with the right one; a
                          // lookup by prefix would accept it.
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
                          // Both names reach the same machine, yet the origin must agree with the
                          // host the request was sent to, not just be some loopback name.
                          o.origin = "http://localhost:" + port;
                          return o;
                      },
                      403},
        HandshakeCase{"NoOrigin", Launch::Fresh,
                      [](const std::string&, const std::string&) {
                          HandshakeOptions o;
                          // A missing Origin counts as a refusal, not as a request from the same
                          // origin.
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
                          // Without a host there is nothing for the origin to follow, so it is set
                          // by hand. That leaves the absent Host as the only thing wrong.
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
    // The whole URL has to match, so an extra parameter or a nonce that is not 64 lowercase hex
    // digits fails.
    EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/launch\\?nonce=[0-9a-f]{64}")));
    EXPECT_TRUE(url.starts_with(served.server.origin() + "/"));

    IpcClient client(served.server.port());
    const auto reply = client.launch(url);
    EXPECT_EQ(reply.status, 302u);
    EXPECT_EQ(reply.header("location"), "/index.html");
    // An absent header becomes an empty text, which fails the match. HttpOnly keeps the token from
    // page scripts and SameSite=Strict keeps browsers from sending it with cross-site requests.
    EXPECT_TRUE(std::regex_match(reply.header("set-cookie").value_or(""),
                                 std::regex("qalo_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")));

    IpcClient other(served.server.port());
    other.launch(served.server.new_launch_url());
    // A second link gives a session of its own rather than sharing the first client's token.
    EXPECT_NE(other.session_token(), client.session_token());
}

// A stale link is reported, for the shell to renew its own window's, unless the browser
// already holds a session: then the link was only visited again.
TEST(IpcServerLaunch, ReportsStaleLinksFromBrowsersWithoutASession) {
    struct Case {
        const char* name;
        int validity;
        bool used_before;
        std::function<std::string(const std::string& url)> target;
        std::function<std::string(const IpcClient& first)> cookie;
        int reported;
    };
    const auto as_issued = [](const std::string& url) { return url.substr(url.find("/launch")); };
    const auto none = [](const IpcClient&) { return std::string(); };
    const auto session = [](const IpcClient& first) { return "qalo_session=" + first.session_token(); };
    const std::vector<Case> cases = {
        {"fresh", 10, false, as_issued, none, 0},
        {"used", 10, true, as_issued, none, 1},
        {"expired", 0, false, as_issued, none, 1},
        {"unknown", 10, false, [](const std::string&) { return "/launch?nonce=" + std::string(64, 'b'); }, none, 1},
        {"without nonce", 10, false, [](const std::string&) { return std::string("/launch"); }, none, 1},
        {"used, from the launched window", 10, true, as_issued, session, 0},
        {"used, with a made-up session", 10, true, as_issued,
         [](const IpcClient&) { return "qalo_session=" + std::string(64, 'c'); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row starts the counter at zero, so the expected number belongs to
        // that row alone.
        Served served(c.validity);
        const std::string url = served.server.new_launch_url();
        IpcClient first(served.server.port());
        // Has to run before the cookie is built, since the session row reads the token this launch
        // gives to `first`. This first use is not stale and adds nothing to the count.
        if (c.used_before) ASSERT_EQ(first.launch(url).status, 302u);
        HttpRequestOptions options;
        if (const std::string cookie = c.cookie(first); !cookie.empty()) options.headers.emplace_back("Cookie", cookie);
        // Sent outside any IpcClient, so it carries a cookie only if the row supplied one. Each
        // row gets 302, which is why staleness has to be read from the counter.
        EXPECT_EQ(testing::http_request(served.server.port(), c.target(url), options).status, 302u);
        // Read without waiting, so the report has to be made by the time the redirect arrives.
        EXPECT_EQ(served.stale_launches.load(), c.reported);
    }
}

// ---- plain HTTP ----

struct HttpCase {
    const char* name;
    std::string method;
    std::string target;
    // Runs after the common options are set and so has the last word on them. It gets the port
    // because a valid Host must name it.
    std::function<void(HttpRequestOptions&, const std::string& port)> tweak;
    unsigned status;
    std::string_view body;  // checked on 200
    // Null skips the check of the type, for rows that are about something else.
    const char* content_type = nullptr;
};

TEST(IpcServerHttp, ServesAssetsWithoutCookieAndRefusesTheRest) {
    Served served;
    const std::string port = std::to_string(served.server.port());
    const auto none = [](HttpRequestOptions&, const std::string&) {};
    // Makes a tweak that puts the port behind a name: with port 5000, host("localhost:") sends
    // "localhost:5000". The name is captured by value because the returned lambda outlives this
    // call.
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
        {"unknown nonce", "GET", "/launch?nonce=" + std::string(64, 'a'), none, 302, {}},
        {"no nonce", "GET", "/launch", none, 302, {}},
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
        // Each request claims a foreign origin. Assets are served regardless, but no reply may
        // carry the header that would let that origin's page read them.
        options.headers.emplace_back("Origin", "http://evil.example");
        c.tweak(options, port);
        const auto reply = testing::http_request(served.server.port(), c.target, options);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(reply.header("access-control-allow-origin"));
        // Holds for the /launch rows too, since their nonces were never issued.
        EXPECT_FALSE(reply.header("set-cookie"));
        if (c.status != 200) continue;
        EXPECT_EQ(reply.body, c.body);
        if (c.content_type) {
            EXPECT_EQ(reply.header("content-type"), c.content_type);
        }
        EXPECT_EQ(reply.header("content-security-policy"), served.csp());
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
        // HEAD sends no body but states the length a GET would have, here the 21 bytes of app_js.
        // The row must therefore ask for that asset.
        if (c.method == "HEAD") {
            EXPECT_EQ(reply.header("content-length"), std::to_string(app_js.size()));
        }
    }
    // The page is asked for again each time; the files named by their content are kept.
    EXPECT_EQ(testing::http_request(served.server.port(), "/").header("cache-control"), "no-cache");
    EXPECT_EQ(testing::http_request(served.server.port(), "/assets/app-1.js").header("cache-control"),
              "public, max-age=31536000, immutable");
    // None of the requests above became a call, not even those sent to /ipc without an upgrade.
    EXPECT_EQ(served.log.calls(), 0u);
}

// ---- the port ----

TEST(IpcServerPort, KeepsAFreePreferredPortAndFallsBackWhenTaken) {
    std::uint16_t previous = 0;
    {
        Served first;
        previous = first.server.port();
        ASSERT_NE(previous, 0);
        // `first` is still listening on that port, so this server cannot have it and has to take
        // another instead of failing to start.
        Served crowded(10, previous);
        EXPECT_NE(crowded.server.port(), previous);
        EXPECT_NE(crowded.server.port(), 0);
        // The link has to name the port really bound, not the preferred one, or this client would
        // reach `first` or nothing.
        EXPECT_EQ(IpcClient::connected(crowded.server.new_launch_url())->call("echo", json::object())["ok"]["cmd"],
                  "echo");
    }
    // Both servers ended with the scope above, so the port is free and the same preference is now
    // honoured.
    Served again(10, previous);
    EXPECT_EQ(again.server.port(), previous);
    EXPECT_EQ(again.server.origin(), "http://127.0.0.1:" + std::to_string(previous));
}

}  // namespace
}  // namespace qalo
