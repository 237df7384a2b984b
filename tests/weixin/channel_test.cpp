/*
 * Drives the weixin commands with a fake bot service as their transport, then compares the replies
 * with the binding row, the stored token, the requests the fake recorded and the number of running
 * tasks. A login runs from begin through polls, perhaps with a verification code, to a confirmed
 * poll that stores token and row and starts the tasks. These fetch updates, file messages in the
 * inbox and send replies. Tests that need no login write the binding directly and then enable the
 * channel. Effects of background tasks are awaited with eventually, while a command's own effects
 * are checked as soon as it returns.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include <nlohmann/json.hpp>

#include "commands/weixin.hpp"
#include "db/connection.hpp"
#include "storage/paths.hpp"
#include "support/command_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_bot.hpp"
#include "util/time.hpp"
#include "weixin/runtime.hpp"
#include "weixin/store.hpp"

namespace qalo::weixin {
namespace {

using qalo::testing::eventually;
using test::BotReply;
using test::BotRequest;

// A distinctive value, so that a search of the raw database bytes for it cannot match by accident.
constexpr const char* token = "tok-secret-7f3a";
constexpr const char* owner = "owner@im.wechat";
constexpr const char* credential_unavailable = "微信凭据不可用，请重新扫码绑定";
constexpr const char* db_unsaved = "微信入口的本地记录未能保存，请稍后重试";

// The cursor travels in get_updates_buf, and the next getupdates request is expected to send it
// back.
Json update_of(const std::vector<Json>& msgs, const std::string& cursor) {
    return Json{{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", cursor}};
}

// The sender is the bound owner and the time is the current one in milliseconds. An empty
// context_token makes a message that is stored but gets no reply.
Json text_message(std::int64_t id, const std::string& text, const std::string& context_token) {
    return Json{{"from_user_id", owner},
                {"to_user_id", "bot@im.bot"},
                {"message_type", 1},
                {"message_state", 2},
                {"message_id", id},
                {"create_time_ms", unix_now() * 1000},
                {"context_token", context_token},
                {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", text}}}}})}};
}

// Returns the body already serialised, ready for script_status. The user is fixed to the owner, so
// a second login can change the token and the bot but not who is bound.
std::string confirmed(const std::string& bot_token, const std::string& bot_id = "bot@im.bot") {
    return Json{{"status", "confirmed"}, {"bot_token", bot_token}, {"ilink_bot_id", bot_id}, {"ilink_user_id", owner}}
        .dump();
}

class WeixinChannel : public ::testing::Test {
protected:
    WeixinChannel() {
        f.state.weixin.use_transport(bot.transport());
        // A short hold lets idle long polls come round quickly; the test of cancelling raises it
        // to 30 seconds.
        bot.set_hold(std::chrono::milliseconds(50));
    }

    // A missing "ok" is recorded as a failure without stopping the test, and null is returned, so
    // later lines still run.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        const Json reply = f.invoke(cmd, std::move(args));
        EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
        return reply.value("ok", Json());
    }
    // If the command succeeds after all, the empty string returned here also fails the caller's
    // comparison with a message.
    std::string error(const std::string& cmd, Json args = Json::object()) {
        const Json reply = f.invoke(cmd, std::move(args));
        EXPECT_TRUE(reply.contains("error")) << cmd << ": " << reply.dump();
        return reply.value("error", std::string());
    }

    // A stored binding with its token, as a finished login leaves it, and running.
    std::string bind_directly(std::string base_url = "https://ilinkai.weixin.qq.com/") {
        // The reference has the form a login produces: "weixin-" and a 36-character UUID. It is
        // fixed, so binding again in one test reuses the same account and overwrites its token.
        const std::string account = "weixin-2b1c9d9e-8a1f-4b4e-9d5e-3f2a1b0c9d8e";
        // Only the row and, below, the token are written; no task starts until a test enables the
        // channel.
        f.db([&](Connection& c) { save_weixin_binding(c, {"bot@im.bot", owner, base_url, account, unix_now() - 5}); });
        f.app.credentials_.write(credential_service, account, token);
        return account;
    }

    std::optional<std::string> stored_token(const std::string& account) {
        return f.app.credentials_.read(credential_service, account);
    }
    std::optional<WeixinBinding> binding() {
        return f.db([](Connection& c) { return get_weixin_binding(c); });
    }
    std::string state() { return ok("get_weixin_status")["connection_state"]; }
    int received_events() {
        int n = 0;
        // Counts only events with a null payload, so an event that carried message data would be
        // missed and fail the expected count.
        for (const auto& [event, payload] : f.app.emitted()) n += event == "weixin-received" && payload.is_null();
        return n;
    }

    // Declared ahead of the other members so that the variable is set before the fixture is built
    // and the guard outlives it. The object has a name because IsolatedTestMode switches the
    // variable to "1" later.
    struct Connecting {
        Connecting() { env.set("QALO_ISOLATED_TEST", "0"); }
        qalo::testing::EnvGuard env;
    } isolation;
    test::FakeBotService bot;  // outlives the channel's tasks
    qalo::testing::CommandFixture f;
};

TEST_F(WeixinChannel, BindsByQrCodeThroughTheVerificationCode) {
    EXPECT_EQ(ok("get_weixin_status"),
              (Json{{"bound", false}, {"enabled", false}, {"connection_state", "unbound"}, {"last_received_at", nullptr}}));
    // One reply is used per status query. The poll made before begin_weixin_login sends no query,
    // so it uses up none of these five.
    bot.script_status({{200, R"({"status":"wait"})"},
                       {200, R"({"status":"need_verifycode"})"},
                       {200, R"({"status":"need_verifycode"})"},
                       {200, R"({"status":"scaned"})"},
                       {200, confirmed(token)}});
    EXPECT_EQ(error("poll_weixin_login"), "请先获取二维码");
    const Json begun = ok("begin_weixin_login");
    EXPECT_EQ(begun["state"], "wait");
    EXPECT_TRUE(begun["qr_image"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
    EXPECT_EQ(bot.requests("/ilink/bot/get_bot_qrcode").at(0).host, "ilinkai.weixin.qq.com");

    EXPECT_EQ(ok("poll_weixin_login"), (Json{{"state", "wait"}, {"qr_image", nullptr}}));
    EXPECT_EQ(ok("poll_weixin_login")["state"], "need_verifycode");
    // Too short at 3 digits, too long at 13, a letter, and a leading space: a code is refused as
    // given, not trimmed.
    for (const char* bad : {"123", "1234567890123", "12a4", " 1234"}) {
        EXPECT_EQ(error("submit_weixin_verifycode", {{"code", bad}}), "请输入手机显示的数字验证码") << bad;
    }
    EXPECT_TRUE(ok("submit_weixin_verifycode", {{"code", "123456"}}).is_null());
    EXPECT_EQ(ok("poll_weixin_login")["state"], "need_verifycode");  // the same code refused: dropped
    EXPECT_EQ(ok("poll_weixin_login")["state"], "scaned");
    EXPECT_EQ(ok("poll_weixin_login")["state"], "confirmed");

    const auto queries = bot.requests("/ilink/bot/get_qrcode_status");
    // Five polls made five queries: the refused codes and submit_weixin_verifycode itself sent
    // none.
    ASSERT_EQ(queries.size(), 5u);
    EXPECT_EQ(queries[0].query.at("qrcode"), "ticket-secret-1");
    EXPECT_EQ(queries[0].headers.count("authorizationtype"), 0u);
    EXPECT_EQ(queries[1].query.count("verify_code"), 0u);
    // The code goes out with the first poll after it was submitted. Query 3 lacks it because the
    // service asked for a code again, which discards the old one.
    EXPECT_EQ(queries[2].query.at("verify_code"), "123456");
    EXPECT_EQ(queries[3].query.count("verify_code"), 0u);

    const auto bound = binding();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->base_url, "https://ilinkai.weixin.qq.com/");
    EXPECT_EQ(bound->bot_id, "bot@im.bot");
    EXPECT_EQ(bound->owner_id, owner);
    EXPECT_TRUE(bound->credential_ref.starts_with("weixin-"));
    // 7 characters of "weixin-" and 36 of the UUID make 43.
    EXPECT_EQ(bound->credential_ref.size(), 43u);
    EXPECT_EQ(stored_token(bound->credential_ref), token);
    EXPECT_TRUE(ok("get_weixin_status")["enabled"]);
    // The confirming poll itself starts the channel, so both tasks count as running without a call
    // to set_weixin_enabled.
    EXPECT_EQ(f.state.weixin.running_tasks(), 2u);
    EXPECT_TRUE(eventually([&] { return state() == "connected"; }));
    EXPECT_EQ(bot.requests("/ilink/bot/getupdates").at(0).headers.at("authorization"), std::string("Bearer ") + token);

    // Binding again keeps the account and replaces its token.
    bot.script_status({{200, confirmed("tok-second", "bot2@im.bot")}});
    ok("begin_weixin_login");
    // Starting a new login stops the running channel at once, before any new token exists. The old
    // row remains, which is how its account can be reused.
    EXPECT_EQ(state(), "disabled");
    EXPECT_EQ(f.state.weixin.running_tasks(), 0u);
    EXPECT_EQ(ok("poll_weixin_login")["state"], "confirmed");
    EXPECT_EQ(binding()->credential_ref, bound->credential_ref);
    EXPECT_EQ(binding()->bot_id, "bot2@im.bot");
    EXPECT_EQ(stored_token(bound->credential_ref), "tok-second");
}

TEST_F(WeixinChannel, ALoginFollowsTheServicesRedirectAndEndsOnItsFinalStates) {
    bot.script_status({{200, R"({"status":"scaned_but_redirect","redirect_host":"sz.weixin.qq.com"})"},
                       {200, confirmed(token)}});
    ok("begin_weixin_login");
    EXPECT_EQ(ok("poll_weixin_login")["state"], "scaned");
    EXPECT_EQ(ok("poll_weixin_login")["state"], "confirmed");
    // The first query went to the default host and received the redirect; the second must already
    // go to the new host, which is then saved as the binding's address.
    EXPECT_EQ(bot.requests("/ilink/bot/get_qrcode_status").at(1).host, "sz.weixin.qq.com");
    EXPECT_EQ(binding()->base_url, "https://sz.weixin.qq.com/");

    // The middle field holds the expected state or the expected error text, whichever the reply
    // carries; ends tells whether the login is gone afterwards.
    struct Case {
        const char* reply;
        const char* state_or_error;
        bool ends;
    };
    const Case cases[] = {
        {R"({"status":"expired"})", "expired", true},
        {R"({"status":"verify_code_blocked"})", "verify_code_blocked", true},
        {R"({"status":"binded_redirect"})", "binded_redirect", true},
        {R"({"status":"scaned_but_redirect","redirect_host":"evil.example"})", "微信服务地址未通过校验", false},
        {R"({"status":"scaned_but_redirect"})", "微信返回的连接地址无效", false},
        {R"({"status":"mystery"})", "微信返回了未支持的扫码状态，请重新扫码", false},
        {R"({"ret":-1})", "wait", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        bot.script_status({{200, c.reply}});
        // A case that does not end its login leaves it pending, so each round begins a fresh one
        // that replaces it.
        ok("begin_weixin_login");
        const Json reply = f.invoke("poll_weixin_login");
        EXPECT_EQ(reply.contains("ok") ? reply["ok"]["state"] : reply["error"], c.state_or_error);
        // A final state drops the login; any other answer leaves it for the next poll.
        const Json next = f.invoke("poll_weixin_login");
        if (c.ends) {
            EXPECT_EQ(next.value("error", std::string()), "请先获取二维码");
        } else {
            // The login still exists, so the second poll must have the same outcome as the first:
            // an answer after an answer, an error after an error.
            EXPECT_EQ(next.contains("ok"), reply.contains("ok"));
        }
    }
}

TEST_F(WeixinChannel, APendingLoginLivesFiveMinutesAndOneQueryAtATime) {
    auto now = std::chrono::steady_clock::now();
    // The channel reads the local variable by reference, so adding to now moves its clock without
    // any sleeping.
    f.state.weixin.use_steady_clock([&] { return now; });
    ok("begin_weixin_login");
    // The limit is inclusive: at exactly 300 seconds the poll still queries the service, and one
    // millisecond later the login has expired.
    now += std::chrono::seconds(300);
    EXPECT_EQ(ok("poll_weixin_login")["state"], "wait");
    EXPECT_EQ(bot.requests("/ilink/bot/get_qrcode_status").size(), 1u);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(ok("poll_weixin_login")["state"], "expired");
    EXPECT_EQ(error("poll_weixin_login"), "请先获取二维码");
    // Still one query: expiry is decided from the clock without asking the service, and the poll
    // that reports it also drops the login.
    EXPECT_EQ(bot.requests("/ilink/bot/get_qrcode_status").size(), 1u);

    // A query in flight: a second poll does not ask again, and a stop meanwhile cancels the login.
    std::promise<void> release;
    // A shared future can be copied into the handler and waited on by more than one request.
    std::shared_future<void> released = release.get_future().share();
    bot.on("/ilink/bot/get_qrcode_status", [released](const BotRequest&) {
        released.wait();
        return BotReply{200, confirmed(token)};
    });
    ok("begin_weixin_login");
    // This poll blocks inside the fake until release is set, so it needs its own thread.
    auto first = std::async(std::launch::async, [&] { return f.invoke("poll_weixin_login"); });
    // Waits until the fake holds the query, the second one in this test. Without this, the poll
    // below could become the one in flight and block the test.
    ASSERT_TRUE(eventually([&] { return bot.requests("/ilink/bot/get_qrcode_status").size() == 2; }));
    EXPECT_EQ(ok("poll_weixin_login")["state"], "wait");
    // Nothing is bound yet, so the command fails, but it still cancels the pending login.
    EXPECT_EQ(error("set_weixin_enabled", {{"enabled", false}}), "请先扫码绑定微信");
    release.set_value();
    // The service did confirm, but the answer belongs to a cancelled login, so it must leave
    // neither a token in use nor a row.
    EXPECT_EQ(first.get().value("error", std::string()), "扫码已取消，请重新开始");
    EXPECT_FALSE(binding());
    EXPECT_EQ(bot.requests("/ilink/bot/get_qrcode_status").size(), 2u);
}

TEST_F(WeixinChannel, AFailedRowWriteAfterATokenChangePutsTheOldTokenBack) {
    const std::string account = bind_directly();
    f.db([](Connection& c) {
        // The trigger fires only for updates that set bot_id, so the channel can still switch the
        // row to disabled while saving the new binding fails.
        c.execute_batch("CREATE TRIGGER refuse BEFORE UPDATE OF bot_id ON weixin_binding BEGIN SELECT RAISE(ABORT, 'x'); END");
    });
    bot.script_status({{200, confirmed("tok-new", "bot-other@im.bot")}});
    ok("begin_weixin_login");
    EXPECT_EQ(error("poll_weixin_login"), db_unsaved);
    // The token store is outside the database, so no rollback covers it; the old token has to be
    // written back explicitly to match the surviving row.
    EXPECT_EQ(stored_token(account), token);
    EXPECT_EQ(binding()->bot_id, "bot@im.bot");
    EXPECT_FALSE(binding()->enabled);

    // A first binding whose row cannot be written stays unbound.
    f.db([](Connection& c) {
        // The row is deleted first so that the next login has to insert, which is the statement
        // the new trigger aborts.
        c.execute_batch("DROP TRIGGER refuse; DELETE FROM weixin_binding; CREATE TRIGGER refuse_new BEFORE INSERT ON "
                        "weixin_binding BEGIN SELECT RAISE(ABORT, 'x'); END");
    });
    ok("begin_weixin_login");
    EXPECT_EQ(error("poll_weixin_login"), db_unsaved);
    EXPECT_FALSE(binding());
}

TEST_F(WeixinChannel, ReceivesTextIntoTheInboxAndRepliesOnce) {
    bind_directly();
    // Queued before the channel is enabled, so the first poll receives both messages in one batch.
    bot.queue_updates({200, update_of({text_message(41, "记得给王老师回电话", "ctx-secret-9"),
                                       text_message(42, "no token", "")},
                                      "cursor-1")
                                .dump()});
    ok("set_weixin_enabled", {{"enabled", true}});
    ASSERT_TRUE(eventually([&] { return bot.requests("/ilink/bot/sendmessage").size() == 1; }));
    // A second poll shows that the batch was finished and its cursor taken over, which the cursor
    // check below relies on.
    EXPECT_TRUE(eventually([&] { return bot.requests("/ilink/bot/getupdates").size() >= 2; }));

    // Both messages are filed, although only the one with a context token is answered.
    EXPECT_EQ(f.db([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM inbox_items"); }), 2);
    const BotRequest sent = bot.requests("/ilink/bot/sendmessage").at(0);
    const Json msg = Json::parse(sent.body)["msg"];
    EXPECT_EQ(msg["to_user_id"], owner);
    EXPECT_EQ(msg["from_user_id"], "");
    EXPECT_EQ(msg["context_token"], "ctx-secret-9");
    EXPECT_EQ(msg["message_type"], 2);
    EXPECT_EQ(msg["item_list"], Json::parse(R"([{"type":1,"text_item":{"text":"已记入收件箱。"}}])"));
    EXPECT_TRUE(msg["client_id"].get<std::string>().starts_with("qalo-"));
    // 5 characters of "qalo-" and a 36-character UUID make 41.
    EXPECT_EQ(msg["client_id"].get<std::string>().size(), 41u);
    EXPECT_EQ(Json::parse(bot.requests("/ilink/bot/getupdates").at(1).body)["get_updates_buf"], "cursor-1");
    // Two messages in one batch raise a single event.
    EXPECT_EQ(received_events(), 1);
    EXPECT_TRUE(eventually([&] { return state() == "connected"; }));
    EXPECT_EQ(ok("get_weixin_status")["last_received_at"].is_number_integer(), true);
}

TEST_F(WeixinChannel, SecretsStayOutOfTheDatabaseFile) {
    // Uses a real login instead of bind_directly, so that the QR ticket passes through the channel
    // as well as the token and the context token.
    bot.script_status({{200, confirmed(token)}});
    ok("begin_weixin_login");
    ok("poll_weixin_login");
    bot.queue_updates({200, update_of({text_message(7, "note", "ctx-secret-9")}, "c").dump()});
    ASSERT_TRUE(eventually([&] { return bot.requests("/ilink/bot/sendmessage").size() == 1; }));
    // Stops the tasks first, so nothing writes to the database during the checkpoint and the read.
    f.state.weixin.shutdown();
    // Moves the write-ahead log into the main file, so recent rows are in the bytes searched. The
    // log is read too; if it does not exist, its stream simply adds nothing.
    f.db([](Connection& c) { c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); });
    std::string bytes;
    for (const auto& suffix : {"", "-wal"}) {
        std::ifstream in(database_path().string() + suffix, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    // Without this, a wrong path would give no bytes and the search would pass without checking
    // anything.
    ASSERT_FALSE(bytes.empty());
    for (const char* secret : {token, "ctx-secret-9", "ticket-secret-1"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
}

TEST_F(WeixinChannel, PausesResumesAndCancelsAWaitingLongPollAtOnce) {
    bind_directly();
    // Far longer than the 10 seconds allowed at the end, so waiting out even one held poll fails
    // the test.
    bot.set_hold(std::chrono::seconds(30));
    ok("set_weixin_enabled", {{"enabled", true}});
    ASSERT_TRUE(eventually([&] { return bot.requests("/ilink/bot/getupdates").size() == 1; }));

    const auto before = std::chrono::steady_clock::now();
    const Json paused = ok("set_weixin_enabled", {{"enabled", false}});
    EXPECT_EQ(paused["connection_state"], "disabled");
    EXPECT_FALSE(paused["enabled"]);
    // Checked without eventually: the command returns only after both tasks have stopped.
    EXPECT_EQ(f.state.weixin.running_tasks(), 0u);

    const Json resumed = ok("set_weixin_enabled", {{"enabled", true}});
    // The reply comes back while the first poll is still held, so the state cannot be "connected"
    // yet.
    EXPECT_EQ(resumed["connection_state"], "connecting");
    EXPECT_TRUE(resumed["enabled"]);
    EXPECT_EQ(f.state.weixin.running_tasks(), 2u);
    ASSERT_TRUE(eventually([&] { return bot.requests("/ilink/bot/getupdates").size() == 2; }));
    ok("set_weixin_enabled", {{"enabled", true}});  // a second start replaces the first pair
    EXPECT_EQ(f.state.weixin.running_tasks(), 2u);
    ASSERT_TRUE(eventually([&] { return bot.requests("/ilink/bot/getupdates").size() == 3; }));

    // Quitting waits for no poll: every held request was abandoned.
    f.state.weixin.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(f.state.weixin.running_tasks(), 0u);
}

TEST_F(WeixinChannel, AnExpiredLoginDisablesTheBindingAndDropsTheToken) {
    const std::string account = bind_directly();
    // Stands for the service rejecting the token; the handler gives the same answer to each poll.
    bot.on("/ilink/bot/getupdates", [](const BotRequest&) { return BotReply{401, "{}"}; });
    ok("set_weixin_enabled", {{"enabled", true}});
    ASSERT_TRUE(eventually([&] { return state() == "needs_login"; }));
    EXPECT_FALSE(ok("get_weixin_status")["enabled"]);
    EXPECT_EQ(stored_token(account), std::nullopt);
    // The tasks end by themselves after saving the state, so "needs_login" can be visible slightly
    // before the count reaches zero.
    EXPECT_TRUE(eventually([&] { return f.state.weixin.running_tasks() == 0; }));
    // No message arrived, so this one event announces the lost login.
    EXPECT_EQ(received_events(), 1);
    EXPECT_EQ(error("set_weixin_enabled", {{"enabled", true}}), credential_unavailable);
}

TEST_F(WeixinChannel, AFailedStartNeverLeavesTheRowSayingConnecting) {
    // A row whose address no longer passes the check: nothing can run.
    bind_directly("https://evil.example/");
    // The address is checked when the channel starts, even though it was already stored, and the
    // failed start has to put the row back to disabled.
    EXPECT_EQ(error("set_weixin_enabled", {{"enabled", true}}), "微信服务地址未通过校验");
    EXPECT_EQ(state(), "disabled");
    EXPECT_FALSE(ok("get_weixin_status")["enabled"]);
    EXPECT_EQ(f.state.weixin.running_tasks(), 0u);

    // The token gone by hand: enabling refuses and leaves the row; a start marks it.
    const std::string account = bind_directly();
    f.app.credentials_.remove(credential_service, account);
    EXPECT_EQ(error("set_weixin_enabled", {{"enabled", true}}), credential_unavailable);
    // The row is as bind_directly wrote it: the refused command did not touch it. The direct start
    // below does change it, to "needs_login".
    EXPECT_EQ(state(), "connecting");
    EXPECT_THROW(commands::start_weixin_channel(f.state, f.app), WeixinError);
    EXPECT_EQ(state(), "needs_login");
    EXPECT_EQ(f.state.weixin.running_tasks(), 0u);
}

TEST_F(WeixinChannel, UnlinkRemovesTokenAndRowAndCanBeRepeatedAfterAFailure) {
    const std::string account = bind_directly();
    ok("set_weixin_enabled", {{"enabled", true}});
    f.db([](Connection& c) {
        c.execute_batch("CREATE TRIGGER keep BEFORE DELETE ON weixin_binding BEGIN SELECT RAISE(ABORT, 'x'); END");
    });
    // The token is removed before the row, so a failed delete leaves a disabled row without a
    // token. Repeating the command must then succeed even though there is no token left to remove.
    EXPECT_EQ(error("unlink_weixin"), db_unsaved);
    EXPECT_EQ(stored_token(account), std::nullopt);
    EXPECT_EQ(state(), "disabled");
    EXPECT_EQ(f.state.weixin.running_tasks(), 0u);

    f.db([](Connection& c) { c.execute_batch("DROP TRIGGER keep"); });
    const Json unbound{{"bound", false}, {"enabled", false}, {"connection_state", "unbound"}, {"last_received_at", nullptr}};
    EXPECT_EQ(ok("unlink_weixin"), unbound);
    EXPECT_EQ(ok("unlink_weixin"), unbound);
    EXPECT_EQ(error("set_weixin_enabled", {{"enabled", true}}), "请先扫码绑定微信");
}

TEST_F(WeixinChannel, IsolatedTestModeNeverConnects) {
    const std::string account = bind_directly();
    // Set after the fixture was built, so this also checks that the mode is read on each call and
    // not once at startup.
    isolation.env.set("QALO_ISOLATED_TEST", "1");
    const char* refused = "隔离测试环境不会连接真实微信账号";
    EXPECT_EQ(error("begin_weixin_login"), refused);
    EXPECT_EQ(error("poll_weixin_login"), refused);
    EXPECT_EQ(error("set_weixin_enabled", {{"enabled", true}}), refused);
    // Unlike the commands above, the start neither throws nor runs a task in this mode.
    commands::start_weixin_channel(f.state, f.app);
    EXPECT_EQ(f.state.weixin.running_tasks(), 0u);
    // Switching off needs no connection, so it is still allowed.
    EXPECT_EQ(ok("set_weixin_enabled", {{"enabled", false}})["connection_state"], "disabled");
    EXPECT_EQ(error("unlink_weixin"), refused);
    EXPECT_EQ(state(), "disabled");
    EXPECT_TRUE(bot.requests("/ilink/bot/getupdates").empty());
    EXPECT_TRUE(bot.requests("/ilink/bot/get_bot_qrcode").empty());
}

TEST(WeixinCredential, FitsTokensOfUpTo1280Utf16Units) {
    EXPECT_TRUE(token_fits_credential_store(std::string(1'280, 'a')));
    EXPECT_FALSE(token_fits_credential_store(std::string(1'281, 'a')));
    std::string pairs;
    // Two UTF-16 units each, so 640 of them make exactly 1280. They take 2560 bytes in UTF-8, so a
    // check that counted bytes would wrongly refuse them.
    for (int i = 0; i < 640; ++i) pairs += "😀";  // each a surrogate pair
    EXPECT_TRUE(token_fits_credential_store(pairs));
    EXPECT_FALSE(token_fits_credential_store(pairs + "a"));
}

}  // namespace
}  // namespace qalo::weixin
