#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "util/coded_error.hpp"

namespace qalo {

// The text of a failure as the user reads it: the system's own words ("<message> (os
// error N)") become a sentence that says what failed, the layers' prefixes ("配置错误: ",
// "migration error: ", "io error: ") go, and a database text quoted inside another
// ("…：sqlite error: <SQLite's English>") becomes a general sentence. None when the text
// already reads as written for the user. The original belongs in the log.
std::optional<std::string> user_facing_error(std::string_view text);

// The user's text of any failure: a coded failure's user_text(), else what(), as
// user_facing_error() words it.
std::string user_text_of(const std::exception& error);

// The failure as the page receives it: a coded failure's code and values with its user
// text, any other one with its text alone. When the text differs from what(), what()
// goes to the log as "[tag] what()".
UserFailure user_failure(const std::exception& error, std::string_view tag);

}  // namespace qalo
