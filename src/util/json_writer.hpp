#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/memory.hpp"

namespace qalo {

// The text of a long JSON reply, on memory that goes back to the system when freed.
using JsonTextBuffer = std::basic_string<char, std::char_traits<char>, LargePageAllocator<char>>;

// A result already written as JSON text; the wire sends it as it is.
struct JsonText {
    JsonTextBuffer text;

    std::string_view view() const { return {text.data(), text.size()}; }
};

// Writes compact JSON text straight into one string, byte for byte as the tree's
// dump(-1) with invalid UTF-8 replaced would write it: strings escaped the same way
// (", \, the short control escapes, other control characters as \u00xx, everything else
// as UTF-8) and every invalid byte sequence replaced by U+FFFD exactly where the tree's
// writer replaces it. Commas are the writer's; the caller opens and closes.
class JsonWriter {
public:
    explicit JsonWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

    void begin_array();
    void end_array();
    void begin_object();
    void end_object();
    // A member name that needs no escaping (the caller's literal).
    void key(std::string_view name);

    void string(std::string_view text);
    void number(std::int64_t value);
    void boolean(bool value);
    void null();

    std::string_view text() const { return {out_.data(), out_.size()}; }
    JsonText take() { return JsonText{std::move(out_)}; }

private:
    void element();

    JsonTextBuffer out_;
    bool first_ = true;       // no element yet in the open array or object
    bool after_key_ = false;  // the next value is a member's
};

// `text` as a JSON string (quotes included) appended to `out`, as JsonWriter writes it.
void append_json_string(JsonTextBuffer& out, std::string_view text);

}  // namespace qalo
