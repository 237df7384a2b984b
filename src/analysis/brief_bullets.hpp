#pragma once
#include <string>
#include <string_view>

namespace qalo {

// A model's summary as bullet lines "• …": one item per line, one leading bullet mark
// removed, internal reference names dropped; never blank (a fallback line in the
// locale's language when nothing is left).
std::string normalize_brief_bullets(std::string_view answer, std::string_view locale);

// One line without its bullet mark, without internal reference names and the brackets
// around them; possibly empty.
std::string clean_bullet_text(std::string_view line);

}  // namespace qalo
