/*
 * Sends a POST to a model endpoint and returns the JSON of a 2xx answer, or throws an AiError
 * whose text is meant for display. Each attempt has its own curl handle, header list and Exchange;
 * curl calls on_header and on_body, which fill that Exchange or stop the transfer early.
 * Afterwards the outcome is judged in a fixed order: size cap, transport failure, 2xx, 429, then
 * the other statuses. Time limits are cut to the remaining deadline on each attempt. Model names
 * and parser messages are redacted before they enter an error.
 */
#include "ai/transport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "ai/http_exchange.hpp"
#include "ai/url.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

enum class NetClass { ConnectTimeout, Timeout, Tls, Dns, Connect, Response, Config, Request };

struct ClassText { const char* code; const char* message; };

ClassText class_text(NetClass c) {
    switch (c) {
        case NetClass::ConnectTimeout: return {"NET_CONNECT_TIMEOUT", "建立连接超时，请检查网络和系统代理后重试"};
        case NetClass::Timeout:
            return {"NET_TIMEOUT", "等待模型完整结果超时，服务可能繁忙或本次分析较长。可稍后重试或在设置中换用更快的分析模型；为避免重复生成，本次未自动重试"};
        case NetClass::Tls: return {"NET_TLS", "安全连接验证失败，请检查系统时间、证书或代理配置；连接安全验证仍然开启"};
        case NetClass::Dns: return {"NET_DNS", "无法解析服务地址，请检查网络、DNS 和系统代理"};
        case NetClass::Connect: return {"NET_CONNECT", "无法连接模型服务，请检查网络及系统代理是否运行，再重试"};
        case NetClass::Response: return {"NET_RESPONSE", "模型响应传输中断，本次未自动重复生成，请检查网络后重试"};
        case NetClass::Config: return {"NET_CONFIG", "无法构造请求，请检查接口配置和 API Key 格式"};
        case NetClass::Request: return {"NET_REQUEST", "模型请求传输失败，本次未自动重复生成，请检查网络或代理后重试"};
    }
    return {"NET_REQUEST", ""};
}

// Covers the statuses that reach the final throw of send_model_request; 429 has its own texts
// there. A 3xx gets the general text at the end, since redirects are not followed.
const char* status_message(long status) {
    switch (status) {
        case 400: case 422: return "模型不接受本次请求参数，请检查模型与协议设置";
        case 401: return "API Key 未通过验证，请在设置中更新该接口的 API Key";
        case 403: return "接口拒绝访问，请检查账户权限、订阅及模型地区限制";
        case 404: return "接口或模型不存在，请检查模型名称和接口地址";
        case 408: return "服务端处理超时，请稍后重试";
        case 413: return "本次分析内容超出服务端限制，请缩小分析范围";
        default: break;
    }
    if (status >= 500 && status <= 599) return "模型服务暂时异常，请稍后重试或切换分析模型";
    return "模型服务拒绝了本次请求，请检查接口配置或联系服务提供商";
}

AiError deadline_error(std::string_view model_name) {
    return AiError::network(fmt::format(
        "NET_TIMEOUT · {}：本次生成等待已超过 180 秒，任务已停止等待。可稍后重试或切换分析模型；未自动重新生成", model_name));
}

using Clock = std::chrono::steady_clock;

// Time left before the deadline, or the given limit when that is shorter.
std::chrono::milliseconds bounded(std::chrono::milliseconds limit, const std::optional<Clock::time_point>& deadline) {
    // The result can be zero or negative once the deadline has passed, so callers must test it
    // before handing it to curl, where a zero total time-out means no limit. Rounding up keeps a
    // last fraction alive: 0.4 ms left becomes 1 ms, not 0.
    if (!deadline) return limit;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return std::min(limit, left);
}

const char* oversize_text = "模型响应超过 4 MiB 安全上限，请缩小本次分析范围后重试；未保存不完整结果";

// State of one attempt, shared by the two callbacks and the code after the transfer. The callbacks
// need `curl` to ask for the status code. The handle is borrowed; the unique_ptr in
// send_model_request owns it.
struct Exchange {
    std::string body;
    std::optional<std::string> retry_after;
    bool oversize = false;
    bool headers_done = false;  // the final answer's header block ended: what follows is its body
    CURL* curl = nullptr;
};

std::string trim_header(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
}

// curl calls this once per header line, including the status line and the blank line that ends a
// block. Returning anything other than the byte count makes curl abort the transfer, which is how
// an error status or an oversized answer is cut short.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        if (line.starts_with("HTTP/")) ex.retry_after.reset();  // a new response (e.g. after 100)
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
            // An interim 1xx answer also ends with a blank line, but the real answer still
            // follows, so it must not set headers_done.
            if (status >= 200) ex.headers_done = true;
            if (status >= 300) return 0;  // an error status: its body is never read
        }
        return size * count;
    }
    const std::string name = ascii_lower(line.substr(0, colon));
    const std::string value = trim_header(line.substr(colon + 1));
    // The first Retry-After of a response wins; later duplicates are ignored.
    if (name == "retry-after" && !ex.retry_after) ex.retry_after = value;
    if (name == "content-length") {
        long status = 0;
        curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status <= 299) {
            // A value that is no number reads as 0 and passes, leaving the limit to on_body. One
            // too large for the type reads as its maximum and is refused. Exactly 4194304 bytes is
            // still allowed.
            const unsigned long long length = std::strtoull(value.c_str(), nullptr, 10);
            if (length > model_response_cap) {
                ex.oversize = true;
                return 0;
            }
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    long status = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return 0;  // an error status: its body is not read
    const std::size_t n = size * count;
    // Needed beside the Content-Length check because a chunked answer announces no length. The
    // test runs before the append, so the stored body does not grow past the cap.
    if (ex.body.size() + n > model_response_cap) {
        ex.oversize = true;
        return 0;
    }
    ex.body.append(data, n);
    return n;
}

// Sorts a curl failure into the class that picks its text and decides about a retry. The handle
// must still hold the data of the failed transfer.
NetClass classify(CURLcode code, CURL* curl, bool headers_done) {
    curl_off_t connected = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    switch (code) {
        // A connect time of zero means no connection was made, so the request cannot have reached
        // the service. Only that kind of time-out is retried; after connecting, the model may
        // already be generating.
        case CURLE_OPERATION_TIMEDOUT: return connected == 0 ? NetClass::ConnectTimeout : NetClass::Timeout;
        case CURLE_URL_MALFORMAT: case CURLE_BAD_FUNCTION_ARGUMENT: case CURLE_UNSUPPORTED_PROTOCOL:
            return NetClass::Config;
        case CURLE_SSL_CONNECT_ERROR: case CURLE_PEER_FAILED_VERIFICATION: case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER: case CURLE_SSL_CACERT_BADFILE: case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: case CURLE_SSL_INVALIDCERTSTATUS:
            return NetClass::Tls;
        case CURLE_COULDNT_RESOLVE_HOST: case CURLE_COULDNT_RESOLVE_PROXY: return NetClass::Dns;
        case CURLE_COULDNT_CONNECT: return NetClass::Connect;
        // Only a failure after the answer's headers broke the answer itself.
        default: return headers_done ? NetClass::Response : NetClass::Request;
    }
}

// A whole number of seconds that fits in 64 unsigned bits, leading zeros allowed.
std::optional<std::string> retry_after_seconds(const std::string& value) {
    for (const char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    // "+30" gives "30" and "007" gives "7". An HTTP date, an empty value or a number above 64 bits
    // gives nothing, and the caller then uses the text without a waiting time.
    std::string_view v = value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (const char c : v) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (error != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return std::to_string(seconds);
}

// `attempt` is the number of requests counted so far and is shown to the user. A request that
// cannot be built is a configuration error; the other classes are network errors.
AiError network_error(NetClass cls, std::string_view model_name, int attempt) {
    const auto [net_code, message] = class_text(cls);
    std::string text = fmt::format("{} · {}：{}（请求 {} 次）", net_code, model_name, message, attempt);
    if (cls == NetClass::Config) return AiError::config(std::move(text));
    return AiError::network(std::move(text));
}

// Custom headers written "Name: " with no value are dropped by curl; "Name;" sends them empty.
std::string header_line(const std::string& name, const std::string& value) {
    return value.empty() ? name + ";" : name + ": " + value;
}

// Text that is not UTF-8 cannot be written as JSON: the request cannot be built.
std::optional<std::string> json_text(const Json& body) {
    try {
        return body.dump();
    } catch (const Json::type_error&) {
        return std::nullopt;
    }
}

std::string without_secret(std::string text, std::string_view secret) {
    // An empty secret would match at every position and the loop would never end.
    if (secret.empty()) return text;
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
        text.replace(at, secret.size(), "[redacted]");
        // Ten is the length of "[redacted]". Stepping past it keeps the replacement from being
        // searched again, which matters if the secret happens to occur inside it.
        at += 10;
    }
    return text;
}

struct CurlDeleter { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct SlistDeleter { void operator()(curl_slist* s) const { curl_slist_free_all(s); } };

}  // namespace

// The order matters: line breaks go first, then header values, then loose bearer tokens, and the
// cut to 200 comes last, so a token lying across the cut is still recognised whole.
std::string redact_for_display(std::string_view text) {
    std::string s = to_valid_utf8(text);
    for (auto& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    for (const std::string_view name : {"Authorization", "authorization", "x-api-key"}) {
        std::size_t at = 0;
        while ((at = s.find(name, at)) != std::string::npos) {
            std::size_t end = at + name.size();
            std::size_t probe = end;
            while (probe < s.size() && (s[probe] == ' ' || s[probe] == '\t')) ++probe;
            if (probe < s.size() && (s[probe] == ':' || s[probe] == '=')) {
                ++probe;
                while (probe < s.size() && (s[probe] == ' ' || s[probe] == '\t')) ++probe;
                // The value scan below stops at a space, so the "Bearer " prefix is skipped first.
                // "Authorization: Bearer abc ok" becomes "[redacted-header] ok"; without this step
                // "abc" would be left to the later pass.
                if (s.compare(probe, 7, "Bearer ") == 0) probe += 7;
                while (probe < s.size() && s[probe] != ' ' && s[probe] != '"' && s[probe] != '\'') ++probe;
                end = probe;
            }
            // Without a ':' or '=' after the name, only the name itself is replaced.
            s.replace(at, end - at, "[redacted-header]");
            at += 17;
        }
    }
    std::size_t at = 0;
    while ((at = s.find("Bearer ", at)) != std::string::npos) {
        std::size_t end = at + 7;
        while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) ||
                                  std::string_view("-._~+/=").find(s[end]) != std::string_view::npos)) {
            ++end;
        }
        s.replace(at, end - at, "Bearer [redacted]");
        // The replacement starts with "Bearer " itself, so the search must move past its 17
        // characters or it would find the same place forever.
        at += 17;
    }
    if (const std::size_t key = s.find("api_key"); key != std::string::npos) s = s.substr(0, key) + "[redacted]";
    return std::string(take_chars(s, 200));
}

Json send_model_request(std::string_view url, Json body, const ProviderConnection& connection,
                        const ProviderModel& model, std::string_view api_key, ModelRequestContext& context,
                        const TransportOptions& options) {
    // This may change the body, so it has to run before the body is turned into text. Both
    // attempts then send the same payload and the same session id.
    prepare_gateway_body(body, url, model.protocol);
    const std::string session = context.session_id();
    const std::optional<std::string> payload = json_text(body);
    const std::string model_name = redact_for_display(model.model_id);
    const bool local = is_local_endpoint(url);
    const auto parsed = parse_url(url);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        // With 5 s left before the deadline, limits of 180 s and 12 s both become 5000 ms. They
        // are worked out anew for the second attempt, so the first one and the pause use up the
        // same allowance.
        const auto total = bounded(options.total_timeout, options.deadline);
        const auto connect = bounded(options.connect_timeout, options.deadline);
        if (total.count() <= 0) throw deadline_error(model_name);
        // Comes after the deadline test, so a call that has run out of time takes no budget. The
        // argument is true for the retry.
        context.take_attempt_budget(attempt == 2);
        const HeaderList headers = model_request_headers(connection, api_key, url, model.protocol, session);
        if (!payload) throw network_error(NetClass::Config, model_name, attempt);

        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) throw AiError::config("无法初始化网络连接，请检查系统代理配置");
        std::unique_ptr<curl_slist, SlistDeleter> list;
        for (const auto& [name, value] : headers) {
            // curl_slist_append copies the string, so the temporary is enough. On failure it
            // returns null and leaves the old list intact, so ownership is given up only after the
            // null check.
            curl_slist* next = curl_slist_append(list.get(), header_line(name, value).c_str());
            if (!next) throw AiError::config("无法初始化网络连接，请检查系统代理配置");
            (void)list.release();
            list.reset(next);
        }
        // A header name with nothing after the colon removes curl's own header. Without this curl
        // may send "Expect: 100-continue" for larger bodies and wait for an interim answer first.
        curl_slist* more = curl_slist_append(list.release(), "Expect:");
        list.reset(more);
        Exchange ex;
        ex.curl = curl.get();
        CURL* h = curl.get();
        const std::string url_text(url);
        curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy POSTFIELDS, so `payload` must outlive the transfer; it is declared
        // outside the loop. The explicit size means the text is not measured by its terminator.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        // A redirect is not followed, so the key headers and the body go to no address other than
        // the one given.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for time-outs, which would be a problem in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        use_environment_proxy(h, parsed && parsed->scheme == "https", local);

        const CURLcode code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Tested first because a transfer stopped by a callback also looks like a curl write
        // error, which would otherwise be reported as a broken response.
        if (ex.oversize) throw AiError::api(oversize_text);
        // An error status is judged by its status line alone, however its body ended.
        const bool error_status = ex.headers_done && (status < 200 || status > 299);
        // curl may report success for an answer cut off inside its headers.
        if ((code != CURLE_OK || !ex.headers_done) && !error_status) {
            // A curl success gets here only when the header block never ended, so it is classed as
            // a failed request.
            const NetClass cls = code == CURLE_OK ? NetClass::Request : classify(code, h, ex.headers_done);
            // A time-out whose limit was the time left is the deadline's, not the request's.
            if ((cls == NetClass::ConnectTimeout && connect < options.connect_timeout) ||
                (cls == NetClass::Timeout && total < options.total_timeout)) {
                throw deadline_error(model_name);
            }
            if (attempt == 1 && (cls == NetClass::ConnectTimeout || cls == NetClass::Connect)) {
                // The pause is cut to the time left. If the deadline passes meanwhile, the test at
                // the top of the loop throws the deadline error before a second request goes out.
                std::this_thread::sleep_for(bounded(options.retry_pause, options.deadline));
                continue;
            }
            throw network_error(cls, model_name, attempt);
        }
        if (status >= 200 && status <= 299) {
            try {
                return parse_outside_json(ex.body);
            } catch (const std::exception& e) {
                // A parser message quotes the body, which may echo the key back.
                throw AiError::api(fmt::format("Provider={} model={} 响应解析失败: {}",
                                               redact_for_display(without_secret(connection.display_name, api_key)),
                                               model_name, redact_for_display(without_secret(e.what(), api_key))));
            }
        }
        if (status == 429) {
            if (ex.retry_after) {
                if (auto seconds = retry_after_seconds(*ex.retry_after)) {
                    throw AiError::api(fmt::format("模型接口限流，请在 {} 秒后重试；本次未自动重复请求", *seconds));
                }
            }
            throw AiError::api("模型接口限流，请稍后重试；本次未自动重复请求");
        }
        // Other statuses are not repeated, nor is any status on attempt 2, so a failing service
        // gets two requests at most per call.
        if (attempt == 1 && (status == 408 || (status >= 500 && status <= 599))) {
            std::this_thread::sleep_for(bounded(options.retry_pause, options.deadline));
            continue;
        }
        throw AiError::api(fmt::format("HTTP {} · {}：{}（请求 {} 次）", status, model_name, status_message(status), attempt));
    }
    throw AiError::api("模型请求未完成");  // not reached: attempt 2 always returns or throws
}

}  // namespace qalo
