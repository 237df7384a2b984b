#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qalo {

// The text without leading and trailing Unicode white space (U+3000 included).
std::string_view trim_text(std::string_view text);

// The trimmed text; blank fails with CommandError "{label} 不能为空".
std::string require_text(std::string_view value, std::string_view label);

// The trimmed text, or none when absent or blank.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& value);

// The text when it can name a file or folder: one holding a NUL would be cut short
// where the system reads it as a C string, so that something else than the text sent
// would be checked and used. Fails with CommandError "路径不能包含空字符". A text that is
// not blank must be an absolute path (after trimming), else CommandError
// "请使用以 / 开头的完整路径：{text}"; blank passes for the callers that mean "none".
const std::string& require_path_text(const std::string& text);

// The value when it equals one of the choices exactly (no trimming, case counts);
// else CommandError "{label} 非法：{value}".
void require_choice(std::string_view value, std::initializer_list<std::string_view> choices, std::string_view label);

}  // namespace qalo
