#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// "Characters" throughout the program are Unicode scalar values; these helpers
// count and cut UTF-8 text by them and never split a sequence.
namespace qalo {

bool is_valid_utf8(std::string_view text);

// Number of scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Byte offset of the scalar value with the given index (text size when past the end).
std::size_t char_offset(std::string_view text, std::size_t index);

// The scalar values [start, end) of the text.
std::string_view char_slice(std::string_view text, std::size_t start, std::size_t end);

// The first `limit` scalar values of the text.
std::string_view take_chars(std::string_view text, std::size_t limit);

// Unicode White_Space (U+3000 included) removed from both ends.
std::string_view trim_white_space(std::string_view text);

// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace qalo
