/*
 * Unwraps a fenced reply in a single pass: the opening line is dropped at its line feed, then the
 * closing backticks are cut off.
 */
#include "contracts/code_fence.hpp"

#include "util/utf8.hpp"

namespace qalo {

std::string strip_code_fence(std::string_view text) {
    constexpr std::string_view fence = "```";
    const std::string_view t = trim_white_space(text);
    if (t.starts_with(fence)) {
        const std::string_view rest = t.substr(fence.size());
        const std::size_t line_feed = rest.find('\n');
        // Testing the remaining length first keeps the subtraction below from wrapping.
        if (line_feed != std::string_view::npos && rest.size() - line_feed - 1 >= fence.size() && t.ends_with(fence)) {
            const std::string_view inner = rest.substr(line_feed + 1, rest.size() - line_feed - 1 - fence.size());
            return std::string(trim_white_space(inner));
        }
    }
    return std::string(t);
}

}  // namespace qalo
