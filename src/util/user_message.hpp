#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qalo {

// The text of a failure as the user reads it: the database's and the system's own
// words (SQLite's English messages, "<message> (os error N)") become a sentence that
// says what failed, and a code prefix ("配置错误: ") goes. None when the text already
// reads as written for the user. The original belongs in the log.
std::optional<std::string> user_facing_error(std::string_view text);

// The user's text of a failure; when it differs, the original goes to the log as
// "[tag] original".
std::string failure_for_user(std::string_view text, std::string_view tag);

}  // namespace qalo
