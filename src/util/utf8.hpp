#pragma once
#include <cstddef>
#include <optional>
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

// Full Unicode lower-casing (ICU, root locale).
std::string lowercase(std::string_view text);

// The letters A to Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);
// The part of a file name after its last dot; none without a dot or when the only dot
// leads the name (".gitignore"). A name ending in a dot has an empty extension.
std::optional<std::string_view> file_name_extension(std::string_view name);

}  // namespace qalo
