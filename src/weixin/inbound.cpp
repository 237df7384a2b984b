/*
 * Turns a batch of received messages into stored changes and reply texts within one write
 * transaction. accept() drops whatever is not a single text from the bound owner, and receipts
 * drop repeats. Each remaining message becomes a menu summons, a menu choice, a captured inbox
 * item or a rate-limit notice. Menu state is read afresh per message because the one before may
 * have changed it, and only messages past its watermark may act on the menu. The cursor is stored
 * last, just before the commit, so an exception on the way leaves the batch uncommitted.
 */
#include "weixin/inbound.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "matters/capture_context.hpp"
#include "matters/inbox_items.hpp"
#include "util/json_reader.hpp"
#include "util/local_time.hpp"
#include "util/utf8.hpp"
#include "weixin/protocol.hpp"

namespace qalo::weixin {
namespace {

constexpr std::int64_t clock_lead_seconds = 300;
constexpr std::size_t max_text_bytes = 20'000;
constexpr std::size_t max_context_token_bytes = 16'384;
constexpr std::int64_t rate_window_seconds = 60;
constexpr std::int64_t rate_limit = 60;
// Compared with <=, so after a submission at second 1000 a repeat is refused at 1059 and goes
// through at 1060.
constexpr std::int64_t resubmit_guard_seconds = 59;
// menu_text states these ten minutes in words, so the two have to change together.
constexpr std::int64_t menu_lifetime_seconds = 600;

constexpr const char* captured_reply = "已记入收件箱。";
// The numbering has to match the cases in choose() and the forms parse_menu_choice() accepts.
constexpr const char* menu_text =
    "秘书在这里，请回复序号：\n一、全局整理\n二、生成每日简报\n三、查看整理进度\n四、查看待确认数量\n五、退出菜单\n"
    "可回复 1–5；菜单 10 分钟内有效。普通文字会原样记入收件箱，工作内容与建议请在桌面端查看。";

struct Message {
    std::uint64_t id = 0;
    std::string id_text;
    std::int64_t create_ms = 0;
    std::string text;
    std::string context_token;
};

bool is_int(const Json& value, std::int64_t expected) {
    const auto v = json_int64(value);
    return v && *v == expected;
}

bool absent_or_empty(const Json& message, const char* key) {
    const auto it = message.find(key);
    return it == message.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

// Takes a non-negative integer or a string of decimal digits. The largest 64-bit value has twenty
// digits; from_chars() turns down twenty-digit numbers that overflow.
std::optional<std::uint64_t> parse_id(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// The message when it passes every test of an inbound text from the owner.
std::optional<Message> accept(const Json& m, const WeixinBinding& binding, std::int64_t now) {
    if (!m.is_object()) return std::nullopt;
    const auto from = m.find("from_user_id");
    if (from == m.end() || !from->is_string() || from->get_ref<const std::string&>() != binding.owner_id) {
        return std::nullopt;
    }
    if (!absent_or_empty(m, "to_user_id")) {
        const auto& to = m["to_user_id"];
        if (!to.is_string() || to.get_ref<const std::string&>() != binding.bot_id) return std::nullopt;
    }
    if (!absent_or_empty(m, "group_id")) return std::nullopt;
    // contains() goes first because operator[] on a const Json requires the key to exist.
    if (!m.contains("message_type") || !is_int(m["message_type"], 1)) return std::nullopt;
    if (!m.contains("message_state") || !is_int(m["message_state"], 2)) return std::nullopt;
    if (const auto deleted = m.find("delete_time_ms"); deleted != m.end()) {
        // Covers unsigned values beyond the signed 64-bit range without relying on json_int64().
        if (deleted->is_number_unsigned() && deleted->get<std::uint64_t>() > 0) return std::nullopt;
        if (const auto v = json_int64(*deleted); v && *v > 0) return std::nullopt;
    }
    Message out;
    const auto created = m.find("create_time_ms");
    if (created == m.end()) return std::nullopt;
    const auto create_ms = json_int64(*created);
    if (!create_ms) return std::nullopt;
    // Whole seconds, so a message from the same second as the binding still counts: with bound_at
    // 1000, 1000400 ms passes and 999999 ms does not.
    const std::int64_t created_s = *create_ms / 1000;
    if (created_s < binding.bound_at || created_s > now + clock_lead_seconds) return std::nullopt;
    out.create_ms = *create_ms;
    const auto id = m.find("message_id");
    if (id == m.end()) return std::nullopt;
    const auto parsed = parse_id(*id);
    if (!parsed || *parsed == 0) return std::nullopt;
    out.id = *parsed;
    // Printed back from the number, so 7 and "007" share one receipt key and count as the same
    // message.
    out.id_text = std::to_string(*parsed);
    const auto items = m.find("item_list");
    if (items == m.end() || !items->is_array() || items->size() != 1) return std::nullopt;
    const Json& item = (*items)[0];
    if (!item.is_object() || !item.contains("type") || !is_int(item["type"], 1)) return std::nullopt;
    const auto text_item = item.find("text_item");
    if (text_item == item.end() || !text_item->is_object()) return std::nullopt;
    const auto text = text_item->find("text");
    if (text == text_item->end() || !text->is_string()) return std::nullopt;
    out.text = text->get<std::string>();
    // Trimming serves the test only; the text is kept as sent.
    if (out.text.size() > max_text_bytes || trim_white_space(out.text).empty()) return std::nullopt;
    // An oversized or non-string token is left out, but the message is still accepted, with an
    // empty token.
    if (const auto token = m.find("context_token"); token != m.end() && token->is_string() &&
                                                    token->get_ref<const std::string&>().size() <= max_context_token_bytes) {
        out.context_token = token->get<std::string>();
    }
    return out;
}

// Gives 0 for empty or malformed text. accept() turns down id 0, so each accepted id compares as
// greater than that.
std::uint64_t stored_id(const std::string& text) {
    std::uint64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
    return out;
}

// `action` views string literals only, so nothing has to own it. job_id is set for any admitted
// job, new_job only when this message created it.
struct Decision {
    std::string_view action;
    std::string reply;
    std::optional<std::int64_t> inbox_id;
    std::optional<std::int64_t> job_id;
    std::optional<AiJob> new_job;
};

// Opens the menu only for a message that is both later than the protocol cutoff and past the
// watermark; the other paths just choose a reply and leave the menu alone.
std::string summon(Connection& c, const Message& m, const MenuState& menu, bool in_order, std::int64_t now) {
    const std::int64_t cutoff = menu.protocol_after_ms;
    if (cutoff > 0 && cutoff / 1000 >= now) {
        // With the cutoff in second 1000 and now 998, this says 3 seconds, the first second that
        // passes the test above.
        return fmt::format("升级后的菜单正在切换，请约{}秒后重新发送“召唤秘书”；普通文字仍会记录。", cutoff / 1000 + 1 - now);
    }
    if (cutoff < m.create_ms && in_order) {
        // The earlier of the two clocks counts, so a sender running ahead gains no time: sent at
        // 1300 and handled at 1000, the menu ends at 1600. Sent at 1000 and handled at 1700, it
        // has already ended and is stored without a mode.
        const std::int64_t expires = std::min(m.create_ms / 1000, now) + menu_lifetime_seconds;
        const bool open = now < expires;
        open_weixin_menu(c, open ? std::optional<std::string_view>("menu") : std::nullopt, expires);
        return open ? menu_text : "菜单已过期，请重新发送“召唤秘书”。";
    }
    if (cutoff < m.create_ms) return "菜单已更新，请按当前菜单操作；需要时可重新发送“召唤秘书”。";
    return "菜单已更新，请重新发送“召唤秘书”打开当前菜单；普通文字仍会记录。";
}

bool is_admission_refusal(const Refusal& refusal) {
    return refusal.code() == "jobs.limit_reached" || refusal.code() == "jobs.args_too_long";
}

void submit(Connection& c, Decision& d, Submission which, std::int64_t now) {
    // now <= *last also refuses when the clock has been set back behind the last submission.
    if (const auto last = read_last_submission(c, which); last && (now <= *last || now - *last <= resubmit_guard_seconds)) {
        d = {"rate_limited", "此操作刚刚提交，请稍后重试；进度可在桌面端查看。"};
        return;
    }
    const bool global = which == Submission::Global;
    const Json args = global ? Json{{"trigger", "manual"}} : build_brief_job_args(now);
    AdmittedJob admitted;
    try {
        admitted = begin_ai_job(c, global ? "run_analysis_now" : "generate_brief", args, now);
    } catch (const Refusal& refusal) {
        // Refusals with other codes go on to the caller and end the batch before its commit.
        if (!is_admission_refusal(refusal)) throw;
        d = {"queue_busy", "后台任务较多，请稍后重新回复序号。"};
        return;
    }
    // Recorded only after admission, so a full queue does not start the resubmit guard and the
    // user can retry at once.
    record_submission(c, which, now);
    d.action = global ? "global" : "brief";
    d.reply = global ? "已提交后台整理请求；处理进度和待确认建议请在桌面端查看。"
                     : "已提交今日简报请求；简报内容和处理进度请在桌面端查看。";
    d.job_id = admitted.job.id;
    if (admitted.created) d.new_job = std::move(admitted.job);
}

Decision choose(Connection& c, int choice, std::int64_t now) {
    Decision d;
    switch (choice) {
        case 1: submit(c, d, Submission::Global, now); break;
        case 2: submit(c, d, Submission::Brief, now); break;
        case 3: {
            const auto n = count_jobs_by_status(c);
            d = {"job_status", fmt::format("本机保留的后台任务：进行中 {}，已完成 {}，失败 {}，已中断 {}。详情请在桌面端查看。",
                                           n[0], n[1], n[2], n[3])};
            break;
        }
        case 4: {
            const auto n = count_pending_proposals(c);
            d = {"pending_status", fmt::format("待确认 {} 条，暂缓 {} 条。请在桌面端查看并确认建议。", n[0], n[1])};
            break;
        }
        // parse_menu_choice() yields 1 to 5, so this is choice 5. It is the only choice that
        // closes the menu; the others leave it open for another number.
        default:
            close_weixin_menu(c);
            d = {"exit_menu", "已退出菜单，之后发送的普通文字会记入收件箱。需要时请发送“召唤秘书”。"};
            break;
    }
    return d;
}

}  // namespace

// The whole trimmed text has to be one digit or numeral: "3", "３" and "三" give 3, while "12" or
// "1." give nothing.
std::optional<int> parse_menu_choice(std::string_view text) {
    static constexpr std::string_view full_width[] = {"１", "２", "３", "４", "５"};
    static constexpr std::string_view numerals[] = {"一", "二", "三", "四", "五"};
    const std::string_view t = trim_white_space(text);
    if (t.size() == 1 && t[0] >= '1' && t[0] <= '5') return t[0] - '0';
    for (int i = 0; i < 5; ++i) {
        if (t == full_width[i] || t == numerals[i]) return i + 1;
    }
    return std::nullopt;
}

Json build_brief_job_args(std::int64_t now) {
    try {
        const LocalDay today = local_day_of(now);
        const std::int64_t yesterday = add_local_days(now, -1);
        const LocalDateTime fields = local_date_time(now);
        // The period runs from yesterday to today's start, so it must not be empty or reversed,
        // and the year has to fit the four-digit date format.
        if (today.end <= today.start || yesterday >= today.start || fields.year < 1 || fields.year > 9999) {
            throw WeixinError("");
        }
        return Json{{"date", fmt::format("{:04}-{:02}-{:02}", fields.year, fields.month, fields.day)},
                    {"periodStart", yesterday},
                    {"periodEnd", today.start},
                    {"todayStart", today.start},
                    {"todayEnd", today.end},
                    {"locale", "zh-CN"},
                    {"force", false}};
    } catch (const std::exception&) {
        throw WeixinError("本机日期无效，请在桌面端生成简报");
    }
}

std::vector<InboundReply> handle_inbound_batch(Connection& c, const WeixinBinding& binding, const Json& msgs,
                                               std::string_view cursor, std::int64_t now) {
    // Anything but an array counts as no messages; the cursor is still stored in that case.
    const std::size_t count = msgs.is_array() ? msgs.size() : 0;
    if (count > max_batch_messages || cursor.size() > max_cursor_bytes) throw WeixinError("微信消息批次超出安全限制");
    WriteTransaction transaction = begin_immediate(c);
    // Leaves without a commit and without storing the cursor when the binding is disabled or no
    // longer matches the stored one.
    if (!binding.enabled || !binding_matches(c, binding)) return {};
    std::vector<InboundReply> replies;
    for (std::size_t i = 0; i < count; ++i) {
        const auto message = accept(msgs[i], binding, now);
        if (!message || receipt_exists(c, binding.bot_id, message->id_text)) continue;
        const std::int64_t recent = count_receipts_after(c, binding.bot_id, now - rate_window_seconds);
        // Has to run before the state is read, so that a number sent after the deadline is not
        // taken as a choice.
        const bool lapsed = expire_menu(c, now);
        const MenuState menu = read_menu_state(c);
        const auto after_id = stored_id(menu.after_id);
        // Orders by time, then by numeric id. With the watermark at 5000 ms and id 9, id 10 at
        // 5000 ms is in order, while id 9 at 5000 ms or any id at 4999 ms is not.
        const bool in_order =
            message->create_ms > menu.after_ms || (message->create_ms == menu.after_ms && message->id > after_id);
        const std::string_view trimmed = trim_white_space(message->text);
        const std::optional<int> choice =
            in_order && menu.mode == "menu" ? parse_menu_choice(trimmed) : std::nullopt;

        Decision d;
        // Tested before everything else, so a message over the limit neither touches the menu nor
        // reaches the inbox.
        if (recent >= rate_limit) {
            d = {"rate_limited", "消息较频繁，请稍后重新发送。"};
        } else if (trimmed == summon_word) {
            d = {"menu", summon(c, *message, menu, in_order, now)};
        } else if (choice) {
            d = choose(c, *choice, now);
        } else {
            const InboxItem item = insert_inbox_item_with_context(c, message->text, CaptureContext{});
            d.action = "capture";
            d.inbox_id = item.id;
            d.reply = lapsed && parse_menu_choice(trimmed)
                          ? "菜单已过期，这条原话已记入收件箱；如需操作，请重新发送“召唤秘书”。"
                          : captured_reply;
        }
        // A rate-limited message, including a choice refused by the resubmit guard, does not move
        // the watermark. Since in_order demands a later position, the watermark only moves
        // forward.
        if (in_order && d.action != "rate_limited") set_menu_watermark(c, message->create_ms, message->id_text);
        // Written for rate-limited messages too, so a repeat delivery gets no second reply.
        insert_receipt(c, {binding.bot_id, message->id_text, now, d.action, d.inbox_id, d.job_id});
        set_last_received(c, now);
        replies.push_back({std::move(d.new_job), std::move(d.reply), message->context_token});
    }
    // Also moves past messages that accept() turned down, which leave no receipt.
    if (!cursor.empty()) set_cursor(c, cursor);
    commit_transaction(transaction);
    // Returned after the commit, so a new_job handed to the caller belongs to a committed batch.
    return replies;
}

}  // namespace qalo::weixin
