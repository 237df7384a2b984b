/*
 * Builds the HTTP requests to the bot service and turns each answer into either a JSON object or a
 * RequestError. WeixinClient keeps only an address that passed check_weixin_base_url, and both of
 * its request methods hand the exchange result to read_weixin_response, so callers meet one set of
 * errors. The login helpers work on such a reply: parse_confirmed_login extracts the credentials,
 * and render_qr_data_url draws the code to scan. Request failures come back as values, while a
 * refused address, an incomplete login or unusable QR text throws WeixinError.
 */
#include "weixin/protocol.hpp"

#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <qrencode.h>

#include "ai/adapters.hpp"
#include "ai/url.hpp"
#include "util/ids.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo::weixin {
namespace {

constexpr const char* address_refused = "微信服务地址未通过校验";
constexpr const char* login_incomplete = "扫码信息不完整，请重新扫码";
constexpr const char* qr_invalid = "二维码内容无效，请重新获取";

class CurlTransport final : public WeixinTransport {
public:
    HttpExchangeResult exchange(const HttpExchangeRequest& request, HttpCancel* cancel) override {
        return perform_http_exchange(request, cancel);
    }
};

bool host_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The "ret" or "errcode" member: absent, or the integer 0.
bool code_passes(const Json& reply, const char* key) {
    const auto it = reply.find(key);
    if (it == reply.end()) return true;
    // A member that is present but yields no integer fails the check; only absence is lenient.
    const auto value = json_int64(*it);
    return value && *value == 0;
}

// Unlike in code_passes, an absent member is a "no" here.
bool code_is(const Json& reply, const char* key, std::int64_t expected) {
    const auto it = reply.find(key);
    if (it == reply.end()) return false;
    const auto value = json_int64(*it);
    return value && *value == expected;
}

// Form encoding, byte by byte: a space becomes '+', and a multi-byte UTF-8 character gets one
// escape per byte, so "é" (C3 A9) becomes "%C3%A9".
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // std::isalnum is undefined for negative values, and the shift by 4 below needs an index
        // from 0 to 15.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<WeixinTransport> make_curl_transport() { return std::make_shared<CurlTransport>(); }

std::string check_weixin_base_url(std::string_view text) {
    const auto url = parse_url(text);
    if (!url || url->scheme != "https" || url->has_userinfo || url->has_fragment || !url->query.empty()) {
        throw WeixinError(address_refused);
    }
    if (!url->port.empty() && url->port != "443") throw WeixinError(address_refused);
    if (!url->path.empty() && url->path != "/") throw WeixinError(address_refused);
    const std::string_view host = url->host;
    for (const char c : host) {
        if (!host_label_char(c)) throw WeixinError(address_refused);
    }
    // The suffix begins with a dot, so "notweixin.qq.com" does not match, and the size test
    // demands something in front of it. The last two tests refuse empty labels.
    if (host.size() <= service_domain_suffix.size() || !host.ends_with(service_domain_suffix) ||
        host.front() == '.' || host.find("..") != std::string_view::npos) {
        throw WeixinError(address_refused);
    }
    return "https://" + std::string(host) + "/";
}

WeixinClient::WeixinClient(std::string_view base_url, std::optional<std::string> token,
                           std::shared_ptr<WeixinTransport> transport)
    : base_url_(check_weixin_base_url(base_url)), token_(std::move(token)), transport_(std::move(transport)) {
    // Refused here because the request methods use transport_ without a check.
    if (!transport_) throw WeixinError("无法初始化微信连接");
}

// Reads the first eight hex digits of a UUID as four bytes, lowest first: "01020304" becomes
// 0x04030201, and the text that gets encoded is "67305985".
std::string random_uin_header() {
    const std::string uuid = new_uuid_v4();
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint32_t>(std::stoul(uuid.substr(i * 2, 2), nullptr, 16));
        value |= byte << (8 * i);
    }
    return base64_encode(std::to_string(value));
}

// The checks go from transport to status to body, and the first that fails decides the error; the
// body of a reply outside 2xx is not parsed.
WeixinReply read_weixin_response(const HttpExchangeResult& result) {
    using Failure = HttpExchangeResult::Failure;
    if (result.failure == Failure::Oversize) return {{}, RequestError::InvalidResponse};
    if (result.failure != Failure::None) return {{}, RequestError::Network};
    if (result.status == 401) return {{}, RequestError::LoginExpired};
    if (result.status < 200 || result.status > 299) return {{}, RequestError::Network};
    Json reply;
    try {
        reply = parse_outside_json(result.body);
    } catch (const std::exception&) {
        return {{}, RequestError::InvalidResponse};
    }
    if (!reply.is_object()) return {{}, RequestError::InvalidResponse};
    // Must come before the general code check, which would turn -14 into InvalidResponse and hide
    // the expired login from the caller.
    if (code_is(reply, "ret", -14) || code_is(reply, "errcode", -14)) return {{}, RequestError::LoginExpired};
    if (!code_passes(reply, "ret") || !code_passes(reply, "errcode")) return {{}, RequestError::InvalidResponse};
    return {std::move(reply), std::nullopt};
}

WeixinReply WeixinClient::request(std::string_view path, Json body, bool authenticated, HttpCancel* cancel) const {
    // base_url_ already ends in a slash, so the path has to be relative; a whole URL is refused
    // before anything is sent.
    if (path.starts_with('/') || path.find("://") != std::string_view::npos) {
        return {{}, RequestError::InvalidResponse};
    }
    HttpExchangeRequest http;
    http.url = base_url_ + std::string(path);
    http.headers = {{"iLink-App-Id", "bot"},
                    {"iLink-App-ClientVersion", "132105"},
                    {"AuthorizationType", "ilink_bot_token"},
                    {"X-WECHAT-UIN", random_uin_header()}};
    // Without a token the call reports LoginExpired and sends nothing. The body must be an object
    // or null, since a member is set by key; a base_info from the caller is overwritten.
    if (authenticated) {
        if (!token_) return {{}, RequestError::LoginExpired};
        http.headers.emplace_back("Authorization", "Bearer " + *token_);
        body["base_info"] = Json{{"channel_version", "2.4.9"}, {"bot_agent", "QaloDesktop/" QALO_VERSION}};
    }
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = body.dump();
    http.body_cap = reply_body_cap;
    return read_weixin_response(transport_->exchange(http, cancel));
}

// Sends no token even if the client has one. Both values are encoded, so an '&' or '+' inside the
// ticket cannot end or change its parameter.
WeixinReply WeixinClient::query_qr_status(std::string_view qrcode, const std::optional<std::string>& verify_code,
                                          HttpCancel* cancel) const {
    HttpExchangeRequest http;
    http.method = "GET";
    http.url = base_url_ + "ilink/bot/get_qrcode_status?qrcode=" + form_encode(qrcode);
    if (verify_code) http.url += "&verify_code=" + form_encode(*verify_code);
    http.headers = {{"iLink-App-Id", "bot"}, {"iLink-App-ClientVersion", "132105"}};
    http.body_cap = reply_body_cap;
    return read_weixin_response(transport_->exchange(http, cancel));
}

std::string required_text_field(const Json& reply, std::string_view key, std::size_t limit) {
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) throw WeixinError(login_incomplete);
    const auto& text = it->get_ref<const std::string&>();
    // The limit counts bytes, not characters. Trimming only decides whether the text is blank; it
    // is returned untrimmed.
    if (text.size() > limit || trim_white_space(text).empty()) throw WeixinError(login_incomplete);
    return text;
}

ConfirmedLogin parse_confirmed_login(const Json& reply, std::string_view pending_base_url) {
    const auto status = reply.find("status");
    if (status == reply.end() || !status->is_string() || status->get_ref<const std::string&>() != "confirmed") {
        throw WeixinError("扫码尚未确认");
    }
    ConfirmedLogin login;
    // Presence decides, not type: a baseurl that is null or blank is an error and does not fall
    // back to the pending address.
    if (reply.contains("baseurl")) {
        login.base_url = check_weixin_base_url(required_text_field(reply, "baseurl", 2'048));
    } else {
        login.base_url = check_weixin_base_url(pending_base_url);
    }
    login.bot_token = required_text_field(reply, "bot_token", 16'384);
    login.bot_id = required_text_field(reply, "ilink_bot_id", 256);
    login.owner_id = required_text_field(reply, "ilink_user_id", 256);
    return login;
}

std::string render_qr_data_url(std::string_view text) {
    if (text.empty() || text.size() > 4'096) throw WeixinError(qr_invalid);
    // Version 0: the smallest symbol that holds the data. The string encoder splits
    // the text into the cheapest mix of modes; it stops at a NUL, so such text goes
    // in as bytes.
    const std::string owned(text);
    QRcode* code = owned.find('\0') == std::string::npos
                       ? QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                       : QRcode_encodeData(static_cast<int>(owned.size()),
                                           reinterpret_cast<const unsigned char*>(owned.data()), 0, QR_ECLEVEL_M);
    // The library returns null when no symbol can hold the text. That can happen below the
    // 4096-byte limit: in byte mode, level M ends at 2331 bytes.
    if (!code) throw WeixinError(qr_invalid);
    const int width = code->width;
    std::string path;
    for (int row = 0; row < width; ++row) {
        for (int column = 0; column < width; ++column) {
            // The lowest bit of a module byte means black. The offset of 4 leaves a quiet zone of
            // four modules on each side: a 21-module symbol gets a 29-unit view box, and its top
            // left module becomes "M4 4h1v1h-1z".
            if (code->data[row * width + column] & 1) {
                path += "M" + std::to_string(column + 4) + " " + std::to_string(row + 4) + "h1v1h-1z";
            }
        }
    }
    QRcode_free(code);
    const std::string side = std::to_string(width + 8);
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + side + " " + side +
                            R"(" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="white"/><path d=")" +
                            path + R"(" fill="black"/></svg>)";
    return "data:image/svg+xml;base64," + base64_encode(svg);
}

}  // namespace qalo::weixin
