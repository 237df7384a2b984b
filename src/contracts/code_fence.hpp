#pragma once
#include <string>
#include <string_view>

namespace qalo {

// The text trimmed of Unicode white space; when it opens with three backticks, has a
// line feed after that opening line and ends with three backticks, the trimmed part
// between the line feed and the closing backticks instead (the language tag goes with
// the fence). Only one fence is removed.
std::string strip_code_fence(std::string_view text);

}  // namespace qalo
