/*
 * Reads and writes single app_settings rows by key, keeping an absent key (no value) apart from a
 * stored NULL (an error).
 */
#include "db/settings.hpp"

#include "db/connection.hpp"
#include "util/time.hpp"

namespace qalo {

std::optional<std::string> get_app_setting(Connection& connection, std::string_view key) {
    Statement statement = connection.query("SELECT value FROM app_settings WHERE key = ?1", key);
    if (!statement.step()) return std::nullopt;
    if (statement.is_null(0)) throw DbError::mismatch("Invalid column type Null at index: 0, name: value");
    return statement.get_text(0);
}

void set_app_setting(Connection& connection, std::string_view key, std::string_view value) {
    // The upsert relies on key being unique: a second write to a key changes its value and time
    // instead of adding a row.
    connection.execute(
        "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value, unix_now());
}

}  // namespace qalo
