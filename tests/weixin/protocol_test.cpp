#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/adapters.hpp"
#include "support/fake_bot.hpp"
#include "weixin/protocol.hpp"

namespace qalo::weixin {
namespace {

using test::BotReply;
using test::FakeBotService;

std::string base64_decode(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (const char c : text) {
        if (c == '=') break;
        value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

TEST(WeixinAddress, AcceptsOnlyHttpsOriginsUnderTheServiceDomain) {
    struct Case {
        const char* text;
        const char* accepted;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://ilinkai.weixin.qq.com", "https://ilinkai.weixin.qq.com/"},
        {"https://ilinkai.weixin.qq.com/", "https://ilinkai.weixin.qq.com/"},
        {"HTTPS://ILinkAI.Weixin.QQ.com", "https://ilinkai.weixin.qq.com/"},
        {"https://ilinkai.weixin.qq.com:443/", "https://ilinkai.weixin.qq.com/"},
        {"https://redirect.weixin.qq.com/", "https://redirect.weixin.qq.com/"},
        {"http://ilinkai.weixin.qq.com/", nullptr},
        {"https://ilinkai.weixin.qq.com.evil.example/", nullptr},
        {"https://evilweixin.qq.com/", nullptr},
        {"https://weixin.qq.com/", nullptr},
        {"https://.weixin.qq.com/", nullptr},
        {"https://ilinkai.weixin.qq.com:8443/", nullptr},
        {"https://user:pass@ilinkai.weixin.qq.com/", nullptr},
        {"https://user@ilinkai.weixin.qq.com/", nullptr},
        {"https://ilinkai.weixin.qq.com/ilink/", nullptr},
        {"https://ilinkai.weixin.qq.com/?a=1", nullptr},
        {"https://ilinkai.weixin.qq.com/#top", nullptr},
        {"https://evil.example\\.weixin.qq.com/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.accepted) {
            EXPECT_EQ(check_weixin_base_url(c.text), c.accepted);
        } else {
            try {
                check_weixin_base_url(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const WeixinError& e) {
                EXPECT_STREQ(e.what(), "微信服务地址未通过校验");
            }
        }
    }
}

TEST(WeixinReplyCheck, JudgesStatusBodyAndCodes) {
    using F = HttpExchangeResult::Failure;
    struct Case {
        HttpExchangeResult result;
        std::optional<RequestError> expected;
    };
    const Case cases[] = {
        {{F::None, 200, R"({"ret":0})"}, std::nullopt},
        {{F::None, 200, "{}"}, std::nullopt},
        {{F::None, 204, R"({"errcode":0})"}, std::nullopt},
        {{F::None, 401, R"({"ret":0})"}, RequestError::LoginExpired},
        {{F::None, 200, R"({"ret":-14})"}, RequestError::LoginExpired},
        {{F::None, 200, R"({"errcode":-14})"}, RequestError::LoginExpired},
        {{F::None, 200, R"({"ret":5,"errcode":-14})"}, RequestError::LoginExpired},
        {{F::None, 500, "{}"}, RequestError::Network},
        {{F::None, 302, "{}"}, RequestError::Network},
        {{F::Network, 0, ""}, RequestError::Network},
        {{F::Oversize, 200, ""}, RequestError::InvalidResponse},
        {{F::None, 200, R"({"ret":0.0})"}, RequestError::InvalidResponse},
        {{F::None, 200, R"({"ret":null})"}, RequestError::InvalidResponse},
        {{F::None, 200, R"({"ret":"0"})"}, RequestError::InvalidResponse},
        {{F::None, 200, R"({"ret":3})"}, RequestError::InvalidResponse},
        {{F::None, 200, "[]"}, RequestError::InvalidResponse},
        {{F::None, 200, "not json"}, RequestError::InvalidResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.body + " " + std::to_string(c.result.status));
        EXPECT_EQ(read_weixin_response(c.result).error, c.expected);
    }
}

TEST(WeixinClient, SendsTheFixedHeadersAndTheTokenOnlyWhenAuthenticated) {
    FakeBotService bot;
    const WeixinClient client(default_origin, std::string("tok-secret"), bot.transport());
    ASSERT_TRUE(client.request("ilink/bot/getupdates", Json{{"get_updates_buf", "c1"}, {"base_info", 1}}, true).ok());
    ASSERT_TRUE(client.request("ilink/bot/get_bot_qrcode?bot_type=3", Json{{"local_token_list", Json::array()}}, false).ok());

    const auto polls = bot.requests("/ilink/bot/getupdates");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].host, "ilinkai.weixin.qq.com");
    EXPECT_EQ(polls[0].headers.at("ilink-app-id"), "bot");
    EXPECT_EQ(polls[0].headers.at("ilink-app-clientversion"), "132105");
    EXPECT_EQ(polls[0].headers.at("authorizationtype"), "ilink_bot_token");
    EXPECT_EQ(polls[0].headers.at("authorization"), "Bearer tok-secret");
    EXPECT_EQ(polls[0].headers.count("user-agent"), 0u);
    const Json body = Json::parse(polls[0].body);
    EXPECT_EQ(body["get_updates_buf"], "c1");
    EXPECT_EQ(body["base_info"], (Json{{"channel_version", "2.4.9"}, {"bot_agent", "QaloDesktop/0.3.24"}}));

    const auto logins = bot.requests("/ilink/bot/get_bot_qrcode");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].query.at("bot_type"), "3");
    EXPECT_EQ(logins[0].headers.count("authorization"), 0u);
    EXPECT_FALSE(Json::parse(logins[0].body).contains("base_info"));
    EXPECT_NE(polls[0].headers.at("x-wechat-uin"), logins[0].headers.at("x-wechat-uin"));
    for (const auto& r : {polls[0], logins[0]}) {
        const std::string digits = base64_decode(r.headers.at("x-wechat-uin"));
        EXPECT_GE(digits.size(), 1u);
        EXPECT_LE(digits.size(), 10u);
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
        EXPECT_TRUE(digits == "0" || digits[0] != '0');
    }
}

TEST(WeixinClient, AuthenticatedRequestWithoutTokenSendsNothing) {
    FakeBotService bot;
    const WeixinClient client(default_origin, std::nullopt, bot.transport());
    EXPECT_EQ(client.request("ilink/bot/getupdates", Json::object(), true).error, RequestError::LoginExpired);
    EXPECT_TRUE(bot.requests("/ilink/bot/getupdates").empty());
}

TEST(WeixinClient, CapsTheReplyBodyAtOneMebibyte) {
    FakeBotService bot;
    // {"a":"xxx…"} padded to the exact size.
    const auto body_of = [](std::size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; };
    std::string next;
    bot.on("/ilink/bot/sendmessage", [&](const test::BotRequest&) { return BotReply{200, next}; });
    const WeixinClient client(default_origin, std::string("t"), bot.transport());
    next = body_of(reply_body_cap);
    EXPECT_TRUE(client.request("ilink/bot/sendmessage", Json::object(), true).ok());
    next = body_of(reply_body_cap + 1);
    EXPECT_EQ(client.request("ilink/bot/sendmessage", Json::object(), true).error, RequestError::InvalidResponse);
}

TEST(WeixinLoginReply, ReadsTheConfirmedFields) {
    const Json ok{{"status", "confirmed"}, {"bot_token", "t"}, {"ilink_bot_id", "b@im.bot"}, {"ilink_user_id", "u@im.wechat"}};
    const ConfirmedLogin plain = parse_confirmed_login(ok, "https://ilinkai.weixin.qq.com");
    EXPECT_EQ(plain.base_url, "https://ilinkai.weixin.qq.com/");
    EXPECT_EQ(plain.bot_id, "b@im.bot");
    EXPECT_EQ(plain.owner_id, "u@im.wechat");
    Json moved = ok;
    moved["baseurl"] = "https://sz.weixin.qq.com";
    EXPECT_EQ(parse_confirmed_login(moved, default_origin).base_url, "https://sz.weixin.qq.com/");

    struct Case {
        const char* key;
        Json value;
        const char* error;
    };
    const Case cases[] = {
        {"status", "scaned", "扫码尚未确认"},
        {"baseurl", "", "扫码信息不完整，请重新扫码"},
        {"baseurl", "   ", "扫码信息不完整，请重新扫码"},
        {"baseurl", "https://" + std::string(2'041, 'a') + ".weixin.qq.com", "扫码信息不完整，请重新扫码"},
        {"baseurl", "https://example.com", "微信服务地址未通过校验"},
        {"bot_token", "\u3000", "扫码信息不完整，请重新扫码"},
        {"bot_token", 7, "扫码信息不完整，请重新扫码"},
        {"ilink_bot_id", std::string(257, 'b'), "扫码信息不完整，请重新扫码"},
        {"ilink_user_id", nullptr, "扫码信息不完整，请重新扫码"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Json reply = ok;
        reply[c.key] = c.value;
        try {
            parse_confirmed_login(reply, default_origin);
            ADD_FAILURE() << "accepted";
        } catch (const WeixinError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(WeixinQrCode, DrawsTheModulesAsOneSvgPath) {
    const std::string url = render_qr_data_url("hello");
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const std::string svg = base64_decode(url.substr(prefix.size()));
    // Five bytes fit version 1: 21 modules and the quiet zone.
    const std::string head =
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges">)"
        R"(<rect width="100%" height="100%" fill="white"/><path d="M4 4h1v1h-1zM5 4h1v1h-1z)";
    EXPECT_EQ(svg.rfind(head, 0), 0u) << svg.substr(0, 200);
    EXPECT_TRUE(svg.ends_with(R"(" fill="black"/></svg>)"));
    // The top-right finder's corner is dark too: column 20 of row 0.
    EXPECT_NE(svg.find("M24 4h1v1h-1z"), std::string::npos);

    const std::string long_url = render_qr_data_url(std::string(300, 'x'));
    EXPECT_EQ(base64_decode(long_url.substr(prefix.size())).find("viewBox=\"0 0 29 29\""), std::string::npos);
    for (const std::string& bad : {std::string(), std::string(4'097, 'x'), std::string(4'000, '\x01')}) {
        try {
            render_qr_data_url(bad);
            ADD_FAILURE() << bad.size();
        } catch (const WeixinError& e) {
            EXPECT_STREQ(e.what(), "二维码内容无效，请重新获取");
        }
    }
}

}  // namespace
}  // namespace qalo::weixin
