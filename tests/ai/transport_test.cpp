/*
 * Sends model requests to small servers on loopback and compares the outcome, either the answer's
 * JSON dump or the error's display text, with an exact string. Call holds the arguments of one
 * request, and a test alters them before send(). FakeVendor plays scripted HTTP replies,
 * RawListener writes raw bytes so that an answer can break off at a chosen point, and
 * SelfSignedListener speaks TLS. Many tests also compare how often a server was reached with the
 * count kept in the request context, so that a missing or an extra retry shows. Both listeners
 * here run on their own thread, which their destructors stop and then join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ai/error.hpp"
#include "ai/transport.hpp"
#include "support/fake_vendor.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using test::FakeReply;
using test::FakeVendor;

// Expected values go through Json::parse and dump, so the spacing and key order of this literal
// don't matter.
const std::string ok_body = R"({"choices":[{"finish_reason":"stop","message":{"content":"hi"}}]})";

// Each Call makes its own request context, so requests_sent() counts from zero for each case that
// builds a new Call.
struct Call {
    ProviderConnection connection;
    ProviderModel model;
    std::shared_ptr<ModelRequestContext> context = new_model_request_context();
    TransportOptions options{std::chrono::milliseconds(5000), std::chrono::milliseconds(2000), std::chrono::milliseconds(1)};
    std::string key = "sk-test";
    Json body = Json{{"model", "m-1"}};

    Call() {
        connection.display_name = "Fake";
        connection.auth_mode = "bearer";
        model.model_id = "m-1";
        model.protocol = "chat_completions";
    }
    // The answer's dump, or "!" and the error's display text.
    std::string send(const std::string& url) {
        // Only AiError becomes text; another exception type leaves send() and fails the test. A
        // JSON dump can't begin with "!", so an error is never mistaken for an answer.
        try {
            return send_model_request(url, body, connection, model, key, *context, options).dump();
        } catch (const AiError& e) {
            return std::string("!") + e.what();
        }
    }
};

TEST(ModelTransport, StatusesRetriesAndLimits) {
    FakeVendor vendor;
    const std::string url = vendor.base_url() + "/v1/chat/completions";
    // The two quotes around it in the script bring the body to exactly model_response_cap bytes;
    // the case that adds one more "x" is one byte over.
    const std::string big(model_response_cap - 2, 'x');
    struct Case {
        const char* what;
        // The "503 twice" case scripts one reply and expects two failures, so it relies on the
        // vendor repeating its last reply.
        std::vector<FakeReply> script;
        std::string expected;
        std::size_t attempts;
    };
    // Within this table only a 503 is sent again, and only once. Rate limits, redirects, a refused
    // key, broken or oversized bodies and the total time-out all end after one request.
    const std::vector<Case> cases = {
        {"ok", {{200, ok_body}}, Json::parse(ok_body).dump(), 1},
        {"503 then 200", {{503, "{}"}, {200, ok_body}}, Json::parse(ok_body).dump(), 2},
        {"503 twice", {{503, "{}"}},
         "!API 错误: HTTP 503 · m-1：模型服务暂时异常，请稍后重试或切换分析模型（请求 2 次）", 2},
        {"429 with seconds", {{429, "{}", {{"Retry-After", "30"}}}},
         "!API 错误: 模型接口限流，请在 30 秒后重试；本次未自动重复请求", 1},
        {"429 with date", {{429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}},
         "!API 错误: 模型接口限流，请稍后重试；本次未自动重复请求", 1},
        {"429 negative", {{429, "{}", {{"Retry-After", "-5"}}}}, "!API 错误: 模型接口限流，请稍后重试；本次未自动重复请求", 1},
        {"302 not followed", {{302, "", {{"Location", "/elsewhere"}}}},
         "!API 错误: HTTP 302 · m-1：模型服务拒绝了本次请求，请检查接口配置或联系服务提供商（请求 1 次）", 1},
        {"401", {{401, "{}"}}, "!API 错误: HTTP 401 · m-1：API Key 未通过验证，请在设置中更新该接口的 API Key（请求 1 次）", 1},
        {"exactly 4 MiB", {{200, "\"" + big + "\""}}, Json("" + big).dump(), 1},
        {"over 4 MiB", {{200, "\"" + big + "x\""}},
         "!API 错误: 模型响应超过 4 MiB 安全上限，请缩小本次分析范围后重试；未保存不完整结果", 1},
        {"truncated", {{200, ok_body, {}, std::chrono::milliseconds(0), true}},
         "!网络错误: NET_RESPONSE · m-1：模型响应传输中断，本次未自动重复生成，请检查网络后重试（请求 1 次）", 1},
        {"not json", {{200, "nope"}}, "!API 错误: Provider=Fake model=m-1 响应解析失败: ", 1},
        {"not json, echoing the key", {{200, R"({"echo":"sk-test)"}}, "!API 错误: Provider=Fake model=m-1 响应解析失败: ", 1},
        {"GBK text", {{200, "{\"text\":\"\xc4\xe3\xba\xc3\"}"}}, "!API 错误: Provider=Fake model=m-1 响应解析失败: ", 1},
        {"GBK bytes outside a string", {{200, "\xc4\xe3"}}, "!API 错误: Provider=Fake model=m-1 响应解析失败: ", 1},
        {"nested 60000 deep", {{200, "{\"usage\":" + std::string(60000, '[') + std::string(60000, ']') + "}"}},
         "!API 错误: Provider=Fake model=m-1 响应解析失败: JSON nesting deeper than 128 levels", 1},
        {"total time-out", {{200, ok_body, {}, std::chrono::milliseconds(1500)}},
         "!网络错误: NET_TIMEOUT · m-1：等待模型完整结果超时，服务可能繁忙或本次分析较长。可稍后重试或在设置中换用更快的分析模型；为避免重复生成，本次未自动重试（请求 1 次）", 1},
    };
    for (const auto& c : cases) {
        vendor.script(c.script);
        // The vendor serves all cases, and its list may still hold requests of earlier ones; the
        // difference counts this case's alone.
        const std::size_t before = vendor.requests().size();
        Call call;
        // 300 ms run out well before the 1500 ms scripted for this reply, which also keeps the
        // test short.
        if (std::string(c.what) == "total time-out") call.options.total_timeout = std::chrono::milliseconds(300);
        const std::string got = call.send(url);
        // The parser's own wording follows this prefix, so only the start is compared. The deep
        // nesting case spells out its full message, doesn't end with the prefix and is therefore
        // compared by the other branch.
        if (c.expected.ends_with("响应解析失败: ")) {
            EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
        } else {
            // Both sides are cut at 400 bytes, so that a mismatch on a 4 MiB body prints a
            // readable message. Shorter texts are compared whole.
            EXPECT_EQ(got.size() > 400 ? got.substr(0, 400) : got, c.expected.size() > 400 ? c.expected.substr(0, 400) : c.expected)
                << c.what;
        }
        // The server's count and the context's must both match: the first shows what really
        // arrived, the second is what the client believes it sent.
        EXPECT_EQ(vendor.requests().size() - before, c.attempts) << c.what;
        EXPECT_EQ(call.context->requests_sent(), c.attempts) << c.what;
        // The case that echoes the key in a broken body matters most here, since a parser's
        // message can quote the text at which it stopped.
        EXPECT_EQ(got.find("sk-test"), std::string::npos);
        // The GBK cases put bytes into the body that aren't UTF-8; they must not pass into the
        // display text unchanged.
        EXPECT_TRUE(is_valid_utf8(got)) << c.what;
    }
}

// A value is judged by its size and not its length: leading zeros and one plus sign are dropped,
// and 18446744073709551615, the largest 64-bit number, still passes. One more than that counts as
// no number, like a minus sign, a fraction or an inner space. Zero is a number and is shown as 0
// seconds.
TEST(ModelTransport, RetryAfterIsAWholeNumberOf64Bits) {
    FakeVendor vendor;
    const std::string url = vendor.base_url() + "/v1/chat/completions";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"30", "30"},
        {"+7", "7"},
        {"0", "0"},
        {"000", "0"},
        {"0042", "42"},
        {"18446744073709551615", "18446744073709551615"},
        {"+000000000000000000000018446744073709551615", "18446744073709551615"},
        {"18446744073709551616", ""},
        {"99999999999999999999", ""},
        {"-5", ""},
        {"+", ""},
        {"1.5", ""},
        {"3 0", ""},
    };
    for (const auto& [value, seconds] : cases) {
        vendor.script({{429, "{}", {{"Retry-After", value}}}});
        Call call;
        // An empty second value marks a header that yields no number, for which the message asks
        // to retry later without naming a time.
        const std::string expected = seconds.empty() ? "!API 错误: 模型接口限流，请稍后重试；本次未自动重复请求"
                                                     : "!API 错误: 模型接口限流，请在 " + seconds + " 秒后重试；本次未自动重复请求";
        EXPECT_EQ(call.send(url), expected) << value;
    }
}

// A body that cannot be written as JSON text is a request that cannot be built.
TEST(ModelTransport, BodyThatIsNotUtf8IsARequestThatCannotBeBuilt) {
    FakeVendor vendor;
    vendor.script({{200, ok_body}});
    Call call;
    // The byte c4 opens a two-byte UTF-8 sequence that e3 can't continue, and the JSON library's
    // default dump throws on such a string.
    call.body["messages"] = Json::array({Json{{"role", "user"}, {"content", "GBK \xc4\xe3"}}});
    EXPECT_EQ(call.send(vendor.base_url() + "/v1"),
              "!配置错误: NET_CONFIG · m-1：无法构造请求，请检查接口配置和 API Key 格式（请求 1 次）");
    // The message counts one request although the vendor saw none, so its number includes an
    // attempt that failed before anything was sent.
    EXPECT_TRUE(vendor.requests().empty());
}

// A loopback listener that reads one request at a time, keeps its bytes and answers
// with fixed bytes, then closes.
class RawListener {
public:
    // The thread starts in the last statement, when the socket listens and all members exist,
    // because serve() uses them at once. A client may connect as soon as the constructor returns.
    explicit RawListener(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port is still zero here, which lets the system choose a free one; getsockname then
        // writes the chosen port back into addr.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("listener failed");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawListener() {
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
        // Joined before the descriptor is closed, or serve() could call accept on a number that
        // has already been given to another file.
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
    int accepted() const { return accepted_; }
    std::string last_request() const {
        std::lock_guard lock(mutex_);
        return last_request_;
    }

private:
    // Handles one connection after another until accept fails, which is what the destructor's
    // shutdown brings about.
    void serve() {
        for (;;) {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            ++accepted_;
            std::string request = read_request(conn);
            {
                // Stored before the reply is written, so a client that already has its answer
                // finds its own request in last_request().
                std::lock_guard lock(mutex_);
                last_request_ = std::move(request);
            }
            (void)!::write(conn, reply_.data(), reply_.size());
            ::close(conn);
        }
    }
    // Reads until the headers and the announced body are complete. Closing a socket with unread
    // input can reset the connection and lose the reply, so the whole request is taken in first.
    // If the peer closes early or a read fails, what has arrived so far is returned.
    static std::string read_request(int conn) {
        std::string in;
        char buf[4096];
        // npos means that the end of the headers hasn't been seen, so the loop goes on whatever
        // the size of the input.
        std::size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            if (const auto end = in.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
                const auto at = in.find("Content-Length: ");
                // With the blank line found at 100 and "Content-Length: 15", need is 100 + 4 + 15
                // = 119. The 16 skips the header's name, colon and space. If the header is absent,
                // at is npos, which isn't below end, and the body counts as empty.
                need = end + 4 + (at < end ? std::stoul(in.substr(at + 16)) : 0);
            }
        }
        return in;
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Atomic because the listener's thread raises it while the test's thread reads it.
    std::atomic<int> accepted_{0};
    // Guards last_request_, which serve() replaces while a test may be copying it.
    mutable std::mutex mutex_;
    std::string last_request_;
};

// curl leaves out a custom header written "Name: " with nothing after it. The raw
// request is checked because the test server's parser drops empty header values too.
TEST(ModelTransport, EmptyKeyIsStillSentAsAnEmptyHeader) {
    RawListener listener("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ok_body.size()) + "\r\n\r\n" + ok_body);
    Call call;
    call.connection.auth_mode = "api_key";
    call.key = "";
    EXPECT_EQ(call.send(listener.url()), Json::parse(ok_body).dump());
    // The line break in front ties the match to the start of a header line, and the one behind
    // shows that nothing, not even a space, follows the colon.
    EXPECT_NE(listener.last_request().find("\r\nx-api-key:\r\n"), std::string::npos) << listener.last_request();
}

// A failure counts as a broken answer only once the answer's headers have arrived.
TEST(ModelTransport, FailuresBeforeAndAfterTheAnswerHeaders) {
    const std::string request_text =
        "!网络错误: NET_REQUEST · m-1：模型请求传输失败，本次未自动重复生成，请检查网络或代理后重试（请求 1 次）";
    const std::string response_text =
        "!网络错误: NET_RESPONSE · m-1：模型响应传输中断，本次未自动重复生成，请检查网络后重试（请求 1 次）";
    // Each reply breaks off later than the one before: no bytes at all, inside a header line,
    // inside the body. In the last case the 50 promised bytes never come either, but the 401
    // status has arrived and decides the message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", request_text},
        {"HTTP/1.1 200 OK\r\nContent-Le", request_text},
        {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"choices\"", response_text},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n",
         "!API 错误: HTTP 401 · m-1：API Key 未通过验证，请在设置中更新该接口的 API Key（请求 1 次）"},
    };
    for (const auto& [reply, expected] : cases) {
        RawListener listener(reply);
        Call call;
        EXPECT_EQ(call.send(listener.url()), expected) << reply;
        // One connection for each reply shows that none of these failures is retried.
        EXPECT_EQ(listener.accepted(), 1) << reply;
    }
}

TEST(ModelTransport, HeadersSent) {
    FakeVendor vendor;
    vendor.script({{200, ok_body}});
    Call call;
    // Only the protocol changes while the auth mode stays "bearer", so the key is still expected
    // in the authorization header, beside the version header of this protocol.
    call.model.protocol = "anthropic_messages";
    EXPECT_EQ(call.send(vendor.base_url() + "/api/messages"), Json::parse(ok_body).dump());
    const auto requests = vendor.requests();
    // Stops the test here if the count is wrong, since the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/messages");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "qalo-desktop/0.3.24");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].headers.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].body, R"({"model":"m-1"})");
}

// A proxy from the environment carries requests to other hosts but never a loopback one.
TEST(ModelTransport, ProxyFromEnvironmentExceptForLoopback) {
    FakeVendor vendor;
    FakeVendor proxy;
    vendor.script({{200, ok_body}});
    proxy.script({{200, ok_body}});
    testing::EnvGuard env;
    // Cleared so that the settings of the machine running the test can't exempt a host or name
    // another proxy.
    for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, std::nullopt);
    // The test serves nothing at this address, so a loopback request that took the proxy would
    // fail instead of reaching the vendor.
    env.set("http_proxy", "http://127.0.0.1:9");
    env.set("HTTP_PROXY", "http://127.0.0.1:9");

    Call call;
    EXPECT_EQ(call.send(vendor.base_url() + "/v1/chat/completions"), Json::parse(ok_body).dump());
    // The capital letters check that the loopback rule ignores the case of the host name. The text
    // after the last colon of the base URL is the vendor's port.
    EXPECT_EQ(call.send("http://LOCALHOST:" + vendor.base_url().substr(vendor.base_url().rfind(':') + 1) + "/v1"),
              Json::parse(ok_body).dump());
    EXPECT_EQ(vendor.requests().size(), 2u);

    env.set("http_proxy", proxy.base_url());
    env.set("HTTP_PROXY", proxy.base_url());
    Call public_host;
    public_host.connection.auth_mode = "none";  // a key never travels over plain http to a public host
    // Names under .invalid are reserved and never resolve, so this answer can only have come
    // through the proxy.
    EXPECT_EQ(public_host.send("http://models.invalid/v1/chat/completions"), Json::parse(ok_body).dump());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].headers.at("host"), "models.invalid");
    EXPECT_EQ(vendor.requests().size(), 2u);
}

// An HTTPS listener on loopback with a throwaway self-signed certificate.
class SelfSignedListener {
public:
    SelfSignedListener() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago until an hour from now, so that its dates are no reason to
        // refuse the certificate.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name and the signature uses the certificate's own key,
        // which makes it self-signed. Signing comes last because the signature covers the fields
        // set before it.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        server_ = std::make_unique<httplib::SSLServer>(cert, key);
        // The server's TLS context keeps its own references to both objects, so the local ones are
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        server_->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++answered_;
            res.set_content(ok_body, "application/json");
        });
        // Binding on this thread makes the port known before url() is used. The wait after the
        // thread starts lasts until the server runs, so that a test meets a live server and stop()
        // has something to stop.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SelfSignedListener() {
        // listen_after_bind() returns only once the server is stopped, so a join before this call
        // would wait forever.
        server_->stop();
        thread_.join();
    }
    bool valid() const { return server_->is_valid(); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
    int answered() const { return answered_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> answered_{0};
};

TEST(ModelTransport, UntrustedCertificateIsATlsFailureNotRetried) {
    SelfSignedListener listener;
    // Makes sure that the server took the certificate and key; otherwise the request could fail
    // for a reason other than trust.
    ASSERT_TRUE(listener.valid());
    Call call;
    EXPECT_EQ(call.send(listener.url()),
              "!网络错误: NET_TLS · m-1：安全连接验证失败，请检查系统时间、证书或代理配置；连接安全验证仍然开启（请求 1 次）");
    EXPECT_EQ(call.context->requests_sent(), 1);
    // The handler never ran, so the request with its key wasn't delivered over the refused
    // connection.
    EXPECT_EQ(listener.answered(), 0);
}

TEST(ModelTransport, ConnectionRefusedIsRetriedOnce) {
    int port = 0;
    {
        // Leaving the block destroys the vendor and closes its port before the call is made, so
        // the connection is refused.
        FakeVendor gone;  // a port that was just free
        port = std::stoi(gone.base_url().substr(gone.base_url().rfind(':') + 1));
    }
    Call call;
    EXPECT_EQ(call.send("http://127.0.0.1:" + std::to_string(port) + "/v1"),
              "!网络错误: NET_CONNECT · m-1：无法连接模型服务，请检查网络及系统代理是否运行，再重试（请求 2 次）");
    EXPECT_EQ(call.context->requests_sent(), 2);
}

TEST(ModelTransport, Redaction) {
    // A named header loses its name and value, including the Bearer scheme, while a Bearer token
    // elsewhere loses only the token. Line breaks become spaces. The limit is 200 characters and
    // not bytes: in the last case ff turns into one replacement character of three bytes, followed
    // by 199 letters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\nb\rc", "a b c"},
        {"Authorization: Bearer abc.def rest", "[redacted-header] rest"},
        {"x-api-key=sk1 tail", "[redacted-header] tail"},
        {"token Bearer abc-123 end", "token Bearer [redacted] end"},
        {"bad request api_key=sk-1 more", "bad request [redacted]"},
        {std::string(300, 'a'), std::string(200, 'a')},
        {"\xff" + std::string(300, 'a'), "\xef\xbf\xbd" + std::string(199, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_for_display(in), out) << in;
}

}  // namespace
}  // namespace qalo
