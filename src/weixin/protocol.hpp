#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ai/http_exchange.hpp"
#include "util/json.hpp"

// The client side of the WeChat bot service: the one origin the channel may talk to,
// the address check, one JSON request and the check of every reply.
namespace qalo::weixin {

// Built in on purpose: no setting or environment may send the bot token elsewhere.
inline constexpr std::string_view default_origin = "https://ilinkai.weixin.qq.com";
inline constexpr std::string_view service_domain_suffix = ".weixin.qq.com";

inline constexpr std::size_t reply_body_cap = 1'048'576;

// A failure the channel reports with one of its fixed texts.
class WeixinError : public std::runtime_error {
public:
    explicit WeixinError(const std::string& text) : std::runtime_error(text) {}
};

enum class RequestError { Network, InvalidResponse, LoginExpired };

// The reply object, or why there is none.
struct WeixinReply {
    Json value;
    std::optional<RequestError> error;
    bool ok() const { return !error; }
};

// Where requests go; tests put a fake service behind one.
class WeixinTransport {
public:
    virtual ~WeixinTransport() = default;
    virtual HttpExchangeResult exchange(const HttpExchangeRequest& request, HttpCancel* cancel) = 0;
};

std::shared_ptr<WeixinTransport> make_curl_transport();

// The normalised address ("https://host/"); WeixinError "微信服务地址未通过校验".
std::string check_weixin_base_url(std::string_view text);

class WeixinClient {
public:
    // Throws WeixinError with the address check's text.
    WeixinClient(std::string_view base_url, std::optional<std::string> token,
                 std::shared_ptr<WeixinTransport> transport);

    const std::string& base_url() const { return base_url_; }
    bool has_token() const { return token_.has_value(); }

    WeixinReply request(std::string_view path, Json body, bool authenticated, HttpCancel* cancel = nullptr) const;
    // The login state query: a GET with the ticket and, when given, the code.
    WeixinReply query_qr_status(std::string_view qrcode, const std::optional<std::string>& verify_code,
                                HttpCancel* cancel = nullptr) const;

private:
    std::string base_url_;
    std::optional<std::string> token_;
    std::shared_ptr<WeixinTransport> transport_;
};

WeixinReply read_weixin_response(const HttpExchangeResult& result);

// The decimal text of a fresh random 32-bit number, Base64 encoded.
std::string random_uin_header();

// The text of the key: a string of at most `limit` bytes, not blank; else
// WeixinError "扫码信息不完整，请重新扫码".
std::string required_text_field(const Json& reply, std::string_view key, std::size_t limit);

struct ConfirmedLogin {
    std::string bot_token;
    std::string bot_id;
    std::string owner_id;
    std::string base_url;
};

// Throws WeixinError with the first failing step's text.
ConfirmedLogin parse_confirmed_login(const Json& reply, std::string_view pending_base_url);

// The QR code of the text as an SVG data URL; WeixinError "二维码内容无效，请重新获取".
std::string render_qr_data_url(std::string_view text);

}  // namespace qalo::weixin
