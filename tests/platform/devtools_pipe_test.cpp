/*
 * Covers talking to a Chromium browser over NUL-separated JSON messages, and the helpers around
 * it: launch arguments, finding the executable and reading replies. The pipe tests run over a
 * local socket pair: the fixture hands one end to DevToolsPipe and plays the browser on the other
 * from a second thread, since call blocks until a reply or a disconnect arrives. Events and
 * disconnects come back through callbacks into fixture members, so a test ends the connection and
 * waits for the disconnect count before checking them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "platform/devtools_pipe.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

using nlohmann::json;

TEST(PlatformDevToolsFraming, SplitsOnNulAcrossChunks) {
    using namespace std::string_literals;
    NulFramer framer;
    EXPECT_TRUE(framer.feed("{\"id\":1").empty());
    EXPECT_EQ(framer.buffered(), 7u);
    // The chunk completes the first message, skips the empty one between two NULs, yields the
    // second, and leaves the three characters of a third waiting. The s suffix matters: a plain
    // literal would end at its first NUL.
    EXPECT_EQ(framer.feed("}\0\0{\"id\":2}\0{\"i"s),
              (std::vector<std::string>{"{\"id\":1}", "{\"id\":2}"}));
    EXPECT_EQ(framer.buffered(), 3u);
    EXPECT_EQ(framer.feed("d\":3}\0"s), std::vector<std::string>{"{\"id\":3}"});
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(PlatformDevToolsFraming, CommandIsOneNulTerminatedJsonObject) {
    const std::string plain = encode_devtools_command(7, "Browser.getVersion", json(), "");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.back(), '\0');
    // Null params are sent as an empty object, and an empty session id leaves sessionId out
    // altogether.
    EXPECT_EQ(json::parse(plain.substr(0, plain.size() - 1)),
              json({{"id", 7}, {"method", "Browser.getVersion"}, {"params", json::object()}}));

    // A NUL inside a value is escaped, so it cannot end the message early.
    const std::string text = encode_devtools_command(8, "Runtime.evaluate", {{"expression", std::string("a\0b", 3)}}, "S1");
    // The only NUL is the terminator, so the first one found is the last character.
    EXPECT_EQ(text.find('\0'), text.size() - 1);
    const json sent = json::parse(text.substr(0, text.size() - 1));
    EXPECT_EQ(sent["sessionId"], "S1");
    EXPECT_EQ(sent["params"]["expression"], std::string("a\0b", 3));
}

// A stand-in browser on the other end of a socket: it answers what it is told to.
class PlatformDevToolsPipe : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peer = ends[1];
        // The pipe gets ends[0] and the fixture closes only ends[1]. Both callbacks capture this,
        // so the pipe has to go before the members they touch.
        pipe = std::make_unique<DevToolsPipe>(
            ends[0], [this] { ++disconnects; }, [this](const json& event) { events.push_back(event["method"]); });
    }
    void TearDown() override {
        // The browser thread uses peer and framer, so it is joined before peer is closed;
        // destroying a std::thread that is still joinable would end the process.
        if (browser.joinable()) browser.join();
        pipe.reset();
        if (peer >= 0) ::close(peer);
    }
    // Returns the next message from the pipe, blocking until one is complete. One read may carry
    // several messages or part of one: framer keeps the partial tail, inbox the complete extras
    // for later calls. End of stream or a read error gives a null json.
    json receive() {
        for (;;) {
            if (!inbox.empty()) {
                json message = json::parse(inbox.front());
                inbox.erase(inbox.begin());
                return message;
            }
            char chunk[4096];
            const ssize_t n = ::read(peer, chunk, sizeof chunk);
            if (n <= 0) return json();
            for (std::string& m : framer.feed(std::string_view(chunk, static_cast<std::size_t>(n))))
                inbox.push_back(std::move(m));
        }
    }
    void send(const json& message) {
        const std::string text = message.dump() + std::string(1, '\0');
        ASSERT_EQ(::write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // -1 means closed already, so TearDown leaves it alone.
    int peer = -1;
    NulFramer framer;
    std::vector<std::string> inbox;
    std::atomic<int> disconnects{0};
    std::vector<std::string> events;  // written only by the reader thread, read after it stopped
    std::unique_ptr<DevToolsPipe> pipe;
    std::thread browser;
};

// The replies come back in reverse order with an unknown id in between, so matching by arrival
// order would hand value 2 to the first caller.
TEST_F(PlatformDevToolsPipe, MatchesRepliesToCallsByIdAndSurfacesErrors) {
    std::promise<void> first_sent;
    browser = std::thread([this, &first_sent] {
        const json first = receive();
        first_sent.set_value();
        const json second = receive();
        send({{"method", "Target.targetCreated"}, {"params", json::object()}});
        send({{"id", second["id"]}, {"result", {{"echo", second["params"]["value"]}}}});
        send({{"id", 9999}, {"result", json::object()}});  // nobody asked: dropped
        send({{"id", first["id"]}, {"result", {{"echo", first["params"]["value"]}, {"session", first["sessionId"]}}}});
        const json failing = receive();
        send({{"id", failing["id"]}, {"error", {{"code", -32000}, {"message", "No target with given id found"}}}});
    });

    json first_reply;
    std::thread first([&] {
        try {
            first_reply = pipe->call("Echo", {{"value", 1}}, "S1");
        } catch (const std::exception& e) {
            // An exception leaving the thread function would call std::terminate, so it is turned
            // into a test failure here.
            ADD_FAILURE() << e.what();
        }
    });
    // Issued after the first is on its way, answered before it.
    first_sent.get_future().wait();
    const json second_reply = pipe->call("Echo", {{"value", 2}});
    first.join();
    EXPECT_EQ(second_reply, json({{"echo", 2}}));
    EXPECT_EQ(first_reply, json({{"echo", 1}, {"session", "S1"}}));

    try {
        pipe->call("Browser.getWindowForTarget", {{"targetId", "gone"}});
        FAIL() << "an error reply must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No target with given id found");
    }
    EXPECT_TRUE(pipe->connected());
    browser.join();
    ::close(peer);
    peer = -1;
    while (disconnects == 0) std::this_thread::yield();
    EXPECT_EQ(events, std::vector<std::string>{"Target.targetCreated"});
}

TEST_F(PlatformDevToolsPipe, BrowserGoingAwayFailsWaitingAndLaterCalls) {
    browser = std::thread([this] {
        // Waits for the command first, so the call has already been sent when the connection
        // drops.
        receive();
        ::shutdown(peer, SHUT_RDWR);  // exits without answering
    });
    EXPECT_THROW(pipe->call("Browser.close", json::object()), std::runtime_error);
    browser.join();
    while (disconnects == 0) std::this_thread::yield();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(pipe->connected());
    try {
        pipe->call("Target.getTargets", json::object());
        FAIL() << "a call after the end must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "浏览器窗口已关闭");
    }
}

TEST(PlatformChromiumArguments, BuildsTheLaunchSwitches) {
    BrowserWindowOptions options;
    options.url = "http://127.0.0.1:4321/launch/abc";
    const std::vector<std::string> base = {
        "--app=http://127.0.0.1:4321/launch/abc", "--user-data-dir=/data/webview", "--remote-debugging-pipe",
        "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--class=QaloDesktop", "--disable-features=Translate",
        "--password-store=basic"};
    const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = base;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };

    EXPECT_EQ(chromium_arguments(options, "/data/webview", "", false), with({"--window-size=1240,720"}));

    options.bounds = WindowBounds{-1280, 40, 1600, 900};
    // The extra text is split on spaces, tabs and newlines without yielding empty arguments, and
    // comes last. The final true adds --no-sandbox before it. The negative x is kept, as a window
    // can sit left of the main screen.
    EXPECT_EQ(chromium_arguments(options, "/data/webview", " \t--disable-gpu   --lang=de\n", true),
              with({"--window-size=1600,900", "--window-position=-1280,40", "--no-sandbox", "--disable-gpu",
                    "--lang=de"}));

    options.bounds = WindowBounds{10, 20, 800, 900};  // narrower than the minimum
    EXPECT_EQ(chromium_arguments(options, "/data/webview", "", false),
              with({"--window-size=1024,900", "--window-position=10,20"}));
    // The minimum of 1024 by 640 is applied to each dimension by itself and to the defaults too:
    // 800 by 900 became 1024 by 900, and 640 by 480 becomes 1024 by 640.
    options.bounds.reset();
    options.default_width = 640;
    options.default_height = 480;
    EXPECT_EQ(chromium_arguments(options, "/data/webview", "", false), with({"--window-size=1024,640"}));
}

TEST(PlatformChromiumArguments, FindsTheChosenBrowser) {
    testing::TempDir dir;
    const auto make = [&](const std::string& name, bool executable) {
        std::ofstream(dir / name) << "#!/bin/sh\n";
        ::chmod((dir / name).c_str(), executable ? 0755 : 0644);
        return (dir / name).string();
    };
    const std::string runnable = make("my-browser", true);
    const std::string plain = make("not-runnable", false);
    std::filesystem::create_directory(dir / "a-folder");
    // A missing folder and an empty entry come first, so the search has to get past both to reach
    // the real one.
    const std::string path_env = "/nonexistent::" + dir.path().string();

    EXPECT_EQ(find_browser_executable(runnable, ""), runnable);
    EXPECT_EQ(find_browser_executable("my-browser", path_env), runnable);
    EXPECT_EQ(find_browser_executable(plain, path_env), std::nullopt);
    EXPECT_EQ(find_browser_executable("not-runnable", path_env), std::nullopt);
    // Folders carry execute bits as well, so the execute permission alone is not enough to accept
    // a match.
    EXPECT_EQ(find_browser_executable("a-folder", path_env), std::nullopt);
    EXPECT_EQ(find_browser_executable((dir / "missing").string(), path_env), std::nullopt)
        << "a chosen browser that is missing must not fall back to another one";
}

TEST(PlatformDevToolsReplies, ReadsOriginsBoundsAndTargets) {
    // An origin is the scheme, host and port without path, query or fragment; a URL without a host
    // gives an empty string.
    for (const auto& [url, origin] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:4321/launch/abc?x=1", "http://127.0.0.1:4321"},
             {"https://localhost", "https://localhost"},
             {"http://host:1#frag", "http://host:1"},
             {"data:text/html,hi", ""},
             {"http:///path", ""}})
        EXPECT_EQ(url_origin(url), origin) << url;

    const auto bounds = [](json b) { return normal_window_bounds(b); };
    const json normal = {{"left", -20}, {"top", 30}, {"width", 1300}, {"height", 800}, {"windowState", "normal"}};
    const auto changed = [&](const json& patch) {
        json b = normal;
        b.update(patch);
        return b;
    };
    EXPECT_EQ(bounds(normal).value().x, -20);
    EXPECT_EQ(bounds(normal).value().width, 1300u);
    // A missing windowState counts as normal, and no minimum size is applied at this point.
    EXPECT_TRUE(bounds(json({{"left", 1}, {"top", 2}, {"width", 3}, {"height", 4}})).has_value());
    for (const json& refused : {changed({{"windowState", "minimized"}}), changed({{"windowState", "maximized"}}),
                                changed({{"width", 0}}), changed({{"height", "800"}}),
                                json({{"windowState", "normal"}}), json::array()})
        EXPECT_FALSE(bounds(refused).has_value()) << refused.dump();

    const auto target = [](const char* type, const char* id, const char* url) {
        return json{{"type", type}, {"targetId", id}, {"url", url}};
    };
    const json targets = {{"targetInfos", json::array({target("browser_ui", "UI", "chrome://omnibox-popup.top-chrome/"),
                                                       target("page", "OTHER", "about:blank"),
                                                       target("page", "OURS", "http://127.0.0.1:4321/#/works")})}};
    // OURS wins by origin although OTHER is listed earlier. With no matching origin the next check
    // falls back to OTHER, a page, not to the browser_ui entry at the front.
    EXPECT_EQ(find_page_target(targets, "http://127.0.0.1:4321"), "OURS");
    EXPECT_EQ(find_page_target(targets, "http://127.0.0.1:9"), "OTHER");
    EXPECT_EQ(find_page_target(json({{"targetInfos", json::array()}}), "x"), std::nullopt);
    // A type that is not a string is skipped without an exception.
    EXPECT_EQ(find_page_target(json{{"targetInfos", json::array({json{{"type", 5}, {"targetId", "T"}}})}}, "x"),
              std::nullopt);
}

}  // namespace
}  // namespace qalo
