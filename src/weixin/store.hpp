#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The device's one WeChat binding row and its message receipts. The bot token is
// never here: the row names its credential account only.
namespace qalo {
class Connection;
}

namespace qalo::weixin {

struct WeixinBinding {
    std::string bot_id;
    std::string owner_id;
    std::string base_url;
    std::string credential_ref;
    std::string cursor;
    std::int64_t bound_at = 0;
    bool enabled = false;
};

struct NewBinding {
    std::string bot_id;
    std::string owner_id;
    std::string base_url;
    std::string credential_ref;
    std::int64_t bound_at = 0;
};

std::optional<WeixinBinding> get_weixin_binding(Connection& connection);

// Inserts row 1 or overwrites it as a fresh binding: enabled, 'connecting', no cursor,
// no submissions, the menu closed and its watermark reset.
void save_weixin_binding(Connection& connection, const NewBinding& binding);
void disable_weixin_binding(Connection& connection);
void mark_weixin_needs_login(Connection& connection);
void update_weixin_enabled(Connection& connection, bool enabled);
void update_weixin_connection_state(Connection& connection, std::string_view state);
void delete_weixin_binding(Connection& connection);

struct BindingStatus {
    std::string connection_state;
    std::optional<std::int64_t> last_received_at;
};
std::optional<BindingStatus> get_weixin_status(Connection& connection);

// The statements of an inbound batch, all on row 1.
bool binding_matches(Connection& connection, const WeixinBinding& binding);
bool receipt_exists(Connection& connection, std::string_view bot_id, std::string_view message_id);
std::int64_t count_receipts_after(Connection& connection, std::string_view bot_id, std::int64_t after);
bool expire_menu(Connection& connection, std::int64_t now);

struct MenuState {
    std::optional<std::string> mode;
    std::int64_t after_ms = 0;
    std::string after_id;
    std::int64_t protocol_after_ms = 0;
};
MenuState read_menu_state(Connection& connection);

enum class Submission { Global, Brief };
std::optional<std::int64_t> read_last_submission(Connection& connection, Submission which);
void record_submission(Connection& connection, Submission which, std::int64_t now);
void open_weixin_menu(Connection& connection, std::optional<std::string_view> mode, std::int64_t expires_at);
void close_weixin_menu(Connection& connection);
void set_menu_watermark(Connection& connection, std::int64_t after_ms, std::string_view after_id);

struct Receipt {
    std::string_view bot_id;
    std::string_view message_id;
    std::int64_t received_at = 0;
    std::string_view action;
    std::optional<std::int64_t> inbox_id;
    std::optional<std::int64_t> job_id;
};
void insert_receipt(Connection& connection, const Receipt& receipt);
void set_last_received(Connection& connection, std::int64_t now);
void set_cursor(Connection& connection, std::string_view cursor);

// running, completed, failed, interrupted.
std::array<std::int64_t, 4> count_jobs_by_status(Connection& connection);
// Pending and not deferred, then pending and deferred.
std::array<std::int64_t, 2> count_pending_proposals(Connection& connection);

}  // namespace qalo::weixin
