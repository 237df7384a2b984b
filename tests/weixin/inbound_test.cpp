#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "jobs/ai_jobs.hpp"
#include "matters/capture_context.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"
#include "weixin/inbound.hpp"
#include "weixin/protocol.hpp"

namespace qalo::weixin {
namespace {

constexpr std::int64_t bound_at = 1'750'000'000;
constexpr const char* menu_reply_head = "秘书在这里，请回复序号：";
constexpr const char* captured = "已记入收件箱。";

class InboundBatch : public ::testing::Test {
protected:
    InboundBatch() : db(open_database(database_path())) {
        save_weixin_binding(db, {"bot-1", "owner-1", "https://ilinkai.weixin.qq.com/", "weixin-acct", bound_at});
        binding = *get_weixin_binding(db);
    }

    static Json text_message(const Json& id, const std::string& text, std::int64_t create_ms) {
        return Json{{"from_user_id", "owner-1"},
                    {"to_user_id", "bot-1"},
                    {"message_type", 1},
                    {"message_state", 2},
                    {"message_id", id},
                    {"create_time_ms", create_ms},
                    {"context_token", "ctx"},
                    {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", text}}}}})}};
    }

    // One message per text, ids and creation times rising from `next_id`.
    std::vector<InboundReply> send(const std::vector<std::string>& texts, std::int64_t at) {
        Json msgs = Json::array();
        for (const auto& text : texts) {
            msgs.push_back(text_message(next_id, text, at * 1000 + next_id));
            ++next_id;
        }
        return handle_inbound_batch(db, binding, msgs, "", at);
    }

    std::string reply_to(const std::string& text, std::int64_t at) {
        const auto replies = send({text}, at);
        return replies.size() == 1 ? replies[0].text : "<no reply>";
    }

    std::string last_action() {
        return db.query_text("SELECT action FROM weixin_receipts ORDER BY rowid DESC LIMIT 1").value_or("");
    }
    std::int64_t count(std::string_view sql) { return db.query_int(sql).value_or(-1); }

    qalo::testing::TestEnvironment env;
    Connection db;
    WeixinBinding binding;
    std::int64_t next_id = 100;
    std::int64_t now = bound_at + 1'000;
};

TEST_F(InboundBatch, CapturesTheOwnersTextUntrimmedWithAnEmptyContext) {
    const Json msgs = Json::array({text_message("0012", "  买牛奶 \u3000", now * 1000)});
    const auto replies = handle_inbound_batch(db, binding, msgs, "cursor-2", now);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, captured);
    EXPECT_EQ(replies[0].context_token, "ctx");
    EXPECT_FALSE(replies[0].job);

    const auto inbox_id = db.query_int("SELECT inbox_id FROM weixin_receipts WHERE bot_id='bot-1' AND message_id='12'");
    ASSERT_TRUE(inbox_id);
    EXPECT_EQ(db.query_text("SELECT content FROM inbox_items WHERE id=?1", *inbox_id), "  买牛奶 \u3000");
    const auto context = get_capture_context(db, *inbox_id);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->work_id || context->entity_kind || context->entity_id);
    EXPECT_EQ(db.query_text("SELECT cursor FROM weixin_binding"), "cursor-2");
    EXPECT_EQ(db.query_int("SELECT last_received_at FROM weixin_binding"), now);

    // The number 12 is the same message; a second delivery is silent.
    EXPECT_TRUE(handle_inbound_batch(db, binding, Json::array({text_message(12, "again", now * 1000)}), "", now).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_items"), 1);
}

TEST_F(InboundBatch, SkipsEveryMessageThatIsNotAPlainTextFromTheOwner) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool handled;
    };
    const std::int64_t ms = now * 1000;
    const Case cases[] = {
        {"plain", [](Json&) {}, true},
        {"no receiver", [](Json& m) { m.erase("to_user_id"); }, true},
        {"empty group", [](Json& m) { m["group_id"] = ""; }, true},
        {"created at binding", [](Json& m) { m["create_time_ms"] = bound_at * 1000; }, true},
        {"300 s ahead", [&](Json& m) { m["create_time_ms"] = (now + 300) * 1000; }, true},
        {"another sender", [](Json& m) { m["from_user_id"] = "someone"; }, false},
        {"another bot", [](Json& m) { m["to_user_id"] = "bot-2"; }, false},
        {"group", [](Json& m) { m["group_id"] = "g1"; }, false},
        {"bot's own message", [](Json& m) { m["message_type"] = 2; }, false},
        {"type as fraction", [](Json& m) { m["message_type"] = 1.0; }, false},
        {"unfinished", [](Json& m) { m["message_state"] = 1; }, false},
        {"withdrawn", [](Json& m) { m["delete_time_ms"] = 5; }, false},
        {"before binding", [](Json& m) { m["create_time_ms"] = bound_at * 1000 - 1000; }, false},
        {"301 s ahead", [&](Json& m) { m["create_time_ms"] = (now + 301) * 1000; }, false},
        {"id 0", [](Json& m) { m["message_id"] = 0; }, false},
        {"negative id", [](Json& m) { m["message_id"] = -5; }, false},
        {"id 12a", [](Json& m) { m["message_id"] = "12a"; }, false},
        {"empty id", [](Json& m) { m["message_id"] = ""; }, false},
        {"21 digits", [](Json& m) { m["message_id"] = std::string(21, '1'); }, false},
        {"two items", [](Json& m) { m["item_list"].push_back(Json{{"type", 2}}); }, false},
        {"image", [](Json& m) { m["item_list"][0]["type"] = 2; }, false},
        {"blank text", [](Json& m) { m["item_list"][0]["text_item"]["text"] = " \u3000 "; }, false},
        {"long text", [](Json& m) { m["item_list"][0]["text_item"]["text"] = std::string(20'001, 'a'); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json m = text_message(next_id++, "note", ms);
        c.change(m);
        const auto replies = handle_inbound_batch(db, binding, Json::array({m}), "", now);
        EXPECT_EQ(replies.size(), c.handled ? 1u : 0u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM weixin_receipts"), 5);
}

TEST_F(InboundBatch, MenuChoicesActOnlyWhileTheMenuIsOpen) {
    struct Case {
        const char* text;
        const char* action;
        const char* reply_start;
    };
    const Case cases[] = {
        {"1", "global", "已提交后台整理请求"},
        {"１", "global", "已提交后台整理请求"},
        {"一", "global", "已提交后台整理请求"},
        {" 二 ", "brief", "已提交今日简报请求"},
        {"３", "job_status", "本机保留的后台任务：进行中 0，已完成 0，失败 0，已中断 0。"},
        {"四", "pending_status", "待确认 0 条，暂缓 0 条。"},
        {"5", "exit_menu", "已退出菜单"},
        {"6", "capture", captured},
        {"0", "capture", captured},
        {"10", "capture", captured},
        {"1 2", "capture", captured},
        {"召唤秘书！", "capture", captured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        db.execute("DELETE FROM ai_jobs");
        db.execute("UPDATE weixin_binding SET last_global_at=NULL, last_brief_at=NULL");
        ASSERT_TRUE(reply_to(" \u3000召唤秘书 ", now).starts_with(menu_reply_head));
        EXPECT_TRUE(reply_to(c.text, now).starts_with(c.reply_start));
        EXPECT_EQ(last_action(), c.action);
        // Closed again: the same text is a note.
        db.execute("UPDATE weixin_binding SET menu_mode=NULL, menu_expires_at=NULL");
        EXPECT_EQ(reply_to(c.text, now), captured);
        EXPECT_EQ(last_action(), "capture");
    }
}

TEST_F(InboundBatch, MenuSubmitsJobsOnceAMinuteAndStartsOnlyNewOnes) {
    ASSERT_TRUE(reply_to("召唤秘书", now).starts_with(menu_reply_head));
    auto first = send({"1"}, now);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].job);
    EXPECT_EQ(first[0].job->command, "run_analysis_now");
    EXPECT_EQ(Json::parse(first[0].job->args_json), (Json{{"trigger", "manual"}}));
    EXPECT_EQ(reply_to("1", now + 59), "此操作刚刚提交，请稍后重试；进度可在桌面端查看。");
    EXPECT_EQ(last_action(), "rate_limited");
    // After the guard the equal job is still running: answered, nothing new started.
    const auto again = send({"1"}, now + 60);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_FALSE(again[0].job);
    EXPECT_EQ(db.query_int("SELECT job_id FROM weixin_receipts ORDER BY rowid DESC LIMIT 1"), first[0].job->id);

    const auto brief = send({"2"}, now + 60);
    ASSERT_TRUE(brief[0].job);
    const Json args = Json::parse(brief[0].job->args_json);
    EXPECT_EQ(args["todayStart"], args["periodEnd"]);
    EXPECT_LT(args["periodStart"].get<std::int64_t>(), args["periodEnd"].get<std::int64_t>());
    EXPECT_EQ(args["locale"], "zh-CN");
    EXPECT_EQ(args["force"], false);
    EXPECT_EQ(args["date"].get<std::string>().size(), 10u);

    // Four running jobs: the admission refuses and the submission time stays.
    db.execute("UPDATE weixin_binding SET last_brief_at=NULL");
    db.execute("DELETE FROM ai_jobs WHERE command='generate_brief'");
    for (int i = 0; i < 3; ++i) begin_ai_job(db, "translate_text", Json{{"text", std::to_string(i)}}, now);
    EXPECT_EQ(reply_to("2", now + 120), "后台任务较多，请稍后重新回复序号。");
    EXPECT_EQ(last_action(), "queue_busy");
    EXPECT_FALSE(db.query_int("SELECT last_brief_at FROM weixin_binding"));
}

TEST_F(InboundBatch, AMenuLapsesAfterTenMinutesAndOldOrLateSummonsOpenNothing) {
    ASSERT_TRUE(reply_to("召唤秘书", now).starts_with(menu_reply_head));
    EXPECT_EQ(reply_to("1", now + 600), "菜单已过期，这条原话已记入收件箱；如需操作，请重新发送“召唤秘书”。");
    EXPECT_EQ(reply_to("1", now + 601), captured);

    // Created eleven minutes ago: too late to open.
    Json old = text_message(next_id++, "召唤秘书", (now + 1000 - 660) * 1000);
    db.execute("UPDATE weixin_binding SET menu_after_ms=0, menu_after_id='0'");
    EXPECT_EQ(handle_inbound_batch(db, binding, Json::array({old}), "", now + 1000)[0].text,
              "菜单已过期，请重新发送“召唤秘书”。");
    // Behind the watermark: out of order.
    EXPECT_EQ(reply_to("note", now + 1000), captured);
    Json late = text_message(next_id++, "召唤秘书", (now + 990) * 1000);
    EXPECT_EQ(handle_inbound_batch(db, binding, Json::array({late}), "", now + 1000)[0].text,
              "菜单已更新，请按当前菜单操作；需要时可重新发送“召唤秘书”。");
    // A binding migrated from the earlier numbering waits out its cut-off.
    db.execute("UPDATE weixin_binding SET menu_protocol_after_ms=?1", (now + 1300) * 1000 - 1);
    EXPECT_EQ(reply_to("召唤秘书", now + 1100), "升级后的菜单正在切换，请约200秒后重新发送“召唤秘书”；普通文字仍会记录。");
}

TEST_F(InboundBatch, RefusesTheSixtiethMessageOfAMinuteButRecordsIt) {
    for (int i = 0; i < 59; ++i) {
        db.execute("INSERT INTO weixin_receipts (bot_id, message_id, received_at, action) VALUES ('bot-1', ?1, ?2, 'capture')",
                   std::to_string(900'000 + i), now - 59);
    }
    EXPECT_EQ(reply_to("fifty-ninth", now), captured);
    EXPECT_EQ(reply_to("sixtieth", now), "消息较频繁，请稍后重新发送。");
    EXPECT_EQ(last_action(), "rate_limited");
    EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_items"), 1);
    // A minute later the window has moved past all of them.
    EXPECT_EQ(reply_to("later", now + 60), captured);
}

TEST_F(InboundBatch, RefusesOversizedBatchesAndBatchesOfAChangedBinding) {
    Json many = Json::array();
    for (int i = 0; i < 1'001; ++i) many.push_back(text_message(1'000 + i, "n", now * 1000));
    for (const auto& [msgs, cursor] : {std::pair{many, std::string("c")}, {Json::array(), std::string(65'537, 'c')}}) {
        try {
            handle_inbound_batch(db, binding, msgs, cursor, now);
            ADD_FAILURE() << "accepted";
        } catch (const WeixinError& e) {
            EXPECT_STREQ(e.what(), "微信消息批次超出安全限制");
        }
    }
    many.erase(many.size() - 1);
    EXPECT_EQ(handle_inbound_batch(db, binding, many, std::string(65'536, 'c'), now).size(), 1'000u);

    WeixinBinding stale = binding;
    stale.bound_at -= 1;
    EXPECT_TRUE(handle_inbound_batch(db, stale, Json::array({text_message(5, "x", now * 1000)}), "new", now).empty());
    EXPECT_EQ(db.query_text("SELECT cursor FROM weixin_binding"), std::string(65'536, 'c'));
    EXPECT_EQ(count("SELECT COUNT(*) FROM weixin_receipts WHERE message_id='5'"), 0);
}

TEST_F(InboundBatch, ADatabaseFailureLeavesNothingOfTheBatch) {
    db.execute_batch("CREATE TRIGGER refuse_third BEFORE INSERT ON weixin_receipts WHEN NEW.message_id='102' "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_THROW(send({"a", "b", "c"}, now), DbError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM weixin_receipts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_items"), 0);
    EXPECT_FALSE(db.in_transaction());
}

TEST(WeixinMenuChoice, ReadsOneDigitOrNumeral) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1", 1}, {"５", 5}, {"三", 3}, {" \u30004\u3000", 4}, {"0", std::nullopt}, {"6", std::nullopt},
        {"六", std::nullopt}, {"10", std::nullopt}, {"1。", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, choice] : cases) EXPECT_EQ(parse_menu_choice(text), choice) << text;
}

}  // namespace
}  // namespace qalo::weixin
