/*
 * Reads and writes the single weixin_binding row, id 1, with the message receipts beside it and a
 * few counts over jobs and proposals. Each function runs one statement on the caller's connection
 * and opens no transaction, so writes that must hold together, such as a receipt and the new
 * cursor, need a transaction around them. save_weixin_binding creates the row; while it is absent
 * the updates change nothing, and the readers either return none or throw.
 */
#include "weixin/store.hpp"

#include "db/connection.hpp"

namespace qalo::weixin {

// None means no account is bound. A disabled binding is still returned, so enabled has to be read
// from the result.
std::optional<WeixinBinding> get_weixin_binding(Connection& connection) {
    Statement row = connection.query(
        "SELECT bot_id, owner_id, base_url, credential_ref, bound_at, enabled, cursor FROM weixin_binding WHERE id=1");
    if (!row.step()) return std::nullopt;
    // Brace initialization goes by position, and the struct's order differs from the SELECT's:
    // cursor, column 6, comes before bound_at, column 4, and enabled, column 5.
    return WeixinBinding{row.get_text(0), row.get_text(1), row.get_text(2), row.get_text(3),
                         row.get_text(6), row.get_int(4),  row.get_bool(5)};
}

// The conflict on id=1 turns a later login into an overwrite of the same row.
// menu_protocol_after_ms is not in the update list, so it keeps its value across logins.
void save_weixin_binding(Connection& connection, const NewBinding& b) {
    connection.execute(
        "INSERT INTO weixin_binding (id, bot_id, owner_id, base_url, credential_ref, bound_at, enabled, cursor, "
        "connection_state) VALUES (1, ?1, ?2, ?3, ?4, ?5, 1, '', 'connecting') "
        "ON CONFLICT(id) DO UPDATE SET bot_id=excluded.bot_id, owner_id=excluded.owner_id, base_url=excluded.base_url, "
        "credential_ref=excluded.credential_ref, bound_at=excluded.bound_at, enabled=1, cursor='', "
        "connection_state='connecting', last_received_at=NULL, last_global_at=NULL, last_brief_at=NULL, "
        "menu_mode=NULL, menu_expires_at=NULL, menu_after_ms=0, menu_after_id='0'",
        b.bot_id, b.owner_id, b.base_url, b.credential_ref, b.bound_at);
}

void disable_weixin_binding(Connection& connection) {
    connection.execute("UPDATE weixin_binding SET enabled=0, connection_state='disabled' WHERE id=1");
}

// Clears enabled just as disable_weixin_binding does; only the state text tells the two apart.
void mark_weixin_needs_login(Connection& connection) {
    connection.execute("UPDATE weixin_binding SET enabled=0, connection_state='needs_login' WHERE id=1");
}

// Enabling goes no further than 'connecting'; later states come through
// update_weixin_connection_state, which leaves enabled alone.
void update_weixin_enabled(Connection& connection, bool enabled) {
    connection.execute("UPDATE weixin_binding SET enabled=?1, connection_state=?2 WHERE id=1", enabled,
                       enabled ? "connecting" : "disabled");
}

void update_weixin_connection_state(Connection& connection, std::string_view state) {
    connection.execute("UPDATE weixin_binding SET connection_state=?1 WHERE id=1", state);
}

void delete_weixin_binding(Connection& connection) { connection.execute("DELETE FROM weixin_binding WHERE id=1"); }

std::optional<BindingStatus> get_weixin_status(Connection& connection) {
    Statement row = connection.query("SELECT connection_state,last_received_at FROM weixin_binding WHERE id=1");
    if (!row.step()) return std::nullopt;
    return BindingStatus{row.get_text(0), row.get_opt_int(1)};
}

// Tells whether the row is still the binding the caller copied earlier. bound_at separates two
// logins of the same bot and owner: a copy with 100 stops matching once the row holds 200.
// Disabling the row also ends the match, while a moved cursor does not.
bool binding_matches(Connection& connection, const WeixinBinding& b) {
    return connection
               .query_int("SELECT EXISTS(SELECT 1 FROM weixin_binding WHERE id=1 AND enabled=1 AND bot_id=?1 AND "
                          "owner_id=?2 AND bound_at=?3)",
                          b.bot_id, b.owner_id, b.bound_at)
               .value_or(0) != 0;
}

bool receipt_exists(Connection& connection, std::string_view bot_id, std::string_view message_id) {
    return connection
               .query_int("SELECT EXISTS(SELECT 1 FROM weixin_receipts WHERE bot_id=?1 AND message_id=?2)", bot_id,
                          message_id)
               .value_or(0) != 0;
}

// The bound is exclusive: with after = 100, a receipt at 100 is not counted and one at 101 is.
std::int64_t count_receipts_after(Connection& connection, std::string_view bot_id, std::int64_t after) {
    return connection.query_int("SELECT COUNT(*) FROM weixin_receipts WHERE bot_id=?1 AND received_at>?2", bot_id, after)
        .value_or(0);
}

// True only if this call closed a menu. One that expires at 1000 stays at 999 and closes at 1000;
// a closed menu has a NULL expiry, which no comparison matches, so a second call returns false.
bool expire_menu(Connection& connection, std::int64_t now) {
    return connection.execute(
               "UPDATE weixin_binding SET menu_mode=NULL, menu_expires_at=NULL WHERE id=1 AND menu_expires_at<=?1",
               now) > 0;
}

MenuState read_menu_state(Connection& connection) {
    Statement row = connection.query(
        "SELECT menu_mode, menu_after_ms, menu_after_id, menu_protocol_after_ms FROM weixin_binding WHERE id=1");
    if (!row.step()) throw DbError::not_found("weixin_binding");
    return MenuState{row.get_opt_text(0), row.get_int(1), row.get_text(2), row.get_int(3)};
}

// None means nothing of this kind was recorded since the last login; a missing binding throws
// instead, so the two can't be confused.
std::optional<std::int64_t> read_last_submission(Connection& connection, Submission which) {
    Statement row = connection.query(which == Submission::Global ? "SELECT last_global_at FROM weixin_binding WHERE id=1"
                                                                 : "SELECT last_brief_at FROM weixin_binding WHERE id=1");
    if (!row.step()) throw DbError::not_found("weixin_binding");
    return row.get_opt_int(0);
}

void record_submission(Connection& connection, Submission which, std::int64_t now) {
    connection.execute(which == Submission::Global ? "UPDATE weixin_binding SET last_global_at=?1 WHERE id=1"
                                                   : "UPDATE weixin_binding SET last_brief_at=?1 WHERE id=1",
                       now);
}

// With no mode the expiry is still stored, so expire_menu can end that menu too.
void open_weixin_menu(Connection& connection, std::optional<std::string_view> mode, std::int64_t expires_at) {
    connection.execute("UPDATE weixin_binding SET menu_mode=?1, menu_expires_at=?2 WHERE id=1", mode, expires_at);
}

void close_weixin_menu(Connection& connection) {
    connection.execute("UPDATE weixin_binding SET menu_mode=NULL, menu_expires_at=NULL WHERE id=1");
}

// The time and the id form one position and are written together; closing the menu leaves both in
// place.
void set_menu_watermark(Connection& connection, std::int64_t after_ms, std::string_view after_id) {
    connection.execute("UPDATE weixin_binding SET menu_after_ms=?1, menu_after_id=?2 WHERE id=1", after_ms, after_id);
}

// A plain INSERT with no conflict clause: a repeated message is to be found with receipt_exists
// beforehand.
void insert_receipt(Connection& connection, const Receipt& r) {
    connection.execute(
        "INSERT INTO weixin_receipts (bot_id, message_id, received_at, action, inbox_id, job_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        r.bot_id, r.message_id, r.received_at, r.action, r.inbox_id, r.job_id);
}

void set_last_received(Connection& connection, std::int64_t now) {
    connection.execute("UPDATE weixin_binding SET last_received_at=?1 WHERE id=1", now);
}

void set_cursor(Connection& connection, std::string_view cursor) {
    connection.execute("UPDATE weixin_binding SET cursor=?1 WHERE id=1", cursor);
}

// Each comparison yields 1 or 0, so the sums are counts: one running and two failed jobs give {1,
// 0, 2, 0}. SUM over an empty table is NULL, which COALESCE turns into 0.
std::array<std::int64_t, 4> count_jobs_by_status(Connection& connection) {
    Statement row = connection.query(
        "SELECT COALESCE(SUM(status='running'),0), COALESCE(SUM(status='completed'),0), "
        "COALESCE(SUM(status='failed'),0), COALESCE(SUM(status='interrupted'),0) FROM ai_jobs");
    // An aggregate without GROUP BY gives exactly one row, even for an empty table, so the result
    // of step needs no check.
    row.step();
    return {row.get_int(0), row.get_int(1), row.get_int(2), row.get_int(3)};
}

std::array<std::int64_t, 2> count_pending_proposals(Connection& connection) {
    Statement row = connection.query(
        "SELECT COALESCE(SUM(deferred_at IS NULL),0), COALESCE(SUM(deferred_at IS NOT NULL),0) FROM ai_proposals "
        "WHERE status='pending'");
    row.step();
    return {row.get_int(0), row.get_int(1)};
}

}  // namespace qalo::weixin
