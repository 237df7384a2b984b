#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/ai_jobs.hpp"
#include "util/json.hpp"
#include "weixin/store.hpp"

// One answer of the bot service's long poll, decided in one transaction: receipts,
// inbox captures, the numbered menu and the jobs it admits.
namespace qalo::weixin {

inline constexpr std::size_t max_batch_messages = 1'000;
inline constexpr std::size_t max_cursor_bytes = 65'536;
inline constexpr std::string_view summon_word = "召唤秘书";

struct InboundReply {
    std::optional<AiJob> job;  // only a job this message created
    std::string text;
    std::string context_token;  // empty: the reply cannot be sent
};

// Throws WeixinError for a batch over the limits or an unusable local date, DbError
// for the database; either way nothing of the batch stays written.
std::vector<InboundReply> handle_inbound_batch(Connection& connection, const WeixinBinding& binding, const Json& msgs,
                                               std::string_view cursor, std::int64_t now);

// 1 to 5: one ASCII digit, full-width digit or Chinese numeral, after trimming.
std::optional<int> parse_menu_choice(std::string_view text);

// The arguments of the daily brief job for the local date of `now`.
Json build_brief_job_args(std::int64_t now);

}  // namespace qalo::weixin
