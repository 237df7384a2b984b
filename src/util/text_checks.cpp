/*
 * Checks and normalises text arguments, reporting bad ones as CommandError with a message naming
 * the field or the text. The functions that trim return copies, while the path check hands back
 * its argument as it came.
 */
#include "util/text_checks.hpp"

#include <fmt/format.h>

#include "util/command_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
std::string_view trim_text(std::string_view text) { return trim_white_space(text); }

std::string require_text(std::string_view value, std::string_view label) {
    const std::string_view trimmed = trim_text(value);
    if (trimmed.empty()) throw CommandError(fmt::format("{} 不能为空", label));
    return std::string(trimmed);
}

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim_text(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Trimming serves only the check: " /a" passes and is returned with its space, "a/b" fails. The
// result refers to the argument, so it must not outlive it.
const std::string& require_path_text(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw CommandError("路径不能包含空字符");
    // A relative path would mean whatever the process's working directory makes of it.
    const std::string_view trimmed = trim_text(text);
    if (!trimmed.empty() && trimmed.front() != '/') {
        throw CommandError(fmt::format("请使用以 / 开头的完整路径：{}", text));
    }
    return text;
}

void require_choice(std::string_view value, std::initializer_list<std::string_view> choices, std::string_view label) {
    for (const std::string_view choice : choices) {
        if (value == choice) return;
    }
    throw CommandError(fmt::format("{} 非法：{}", label, value));
}

}  // namespace qalo
