#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qalo {

class Connection;

// The value stored under the key; none when the key is not set. A row holding NULL
// cannot be read as text and fails like a wrong column type.
std::optional<std::string> get_app_setting(Connection& connection, std::string_view key);

// Inserts or replaces one setting, stamping `updated_at` with the current time.
void set_app_setting(Connection& connection, std::string_view key, std::string_view value);

}  // namespace qalo
