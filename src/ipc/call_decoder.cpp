/*
 * Turns one received frame into an id, a command name and arguments, or into an error that can
 * still be sent under the right id. The JSON header first has its unpaired surrogate escapes
 * rewritten, because the parser would refuse them, and is then streamed through a SAX reader. That
 * reader keeps what it has gathered when the parse breaks off, so an id survives a later syntax
 * error. The findings are checked only afterwards, in a fixed order: kind of the top value, id,
 * syntax, command, nesting.
 */
#include "ipc/call_decoder.hpp"

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qalo::ipc_detail {
namespace {

// The replace handler writes U+FFFD for invalid UTF-8, where the default strict one would throw.
std::string dump(const CallJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the four hex digits at `p`, or -1.
int hex4(const char* p) {
    // Each digit multiplies the earlier ones by 16: "d83d" runs 13, 216, 3459, 55357, which is
    // 0xD83D.
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit(p[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Every escape "\uXXXX" of a surrogate that is not half of a high-low pair becomes
// "\ufffd" (same length, so in place). Escapes are taken pairwise from each backslash;
// a backslash outside a string makes the text invalid JSON whatever follows it.
void replace_lone_surrogate_escapes(std::span<char> text) {
    char* p = text.data();
    char* const end = text.data() + text.size();
    while (p < end && (p = static_cast<char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) != nullptr) {
        if (end - p < 6 || p[1] != 'u') {
            p += 2;
            continue;
        }
        const int unit = hex4(p + 2);
        if (is_high_surrogate(unit) && end - p >= 12 && p[6] == '\\' && p[7] == 'u' && is_low_surrogate(hex4(p + 8))) {
            p += 12;
            continue;
        }
        // Bad hex digits give -1, which lies in neither range, so they stay as they are for the
        // parser to refuse.
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) std::memcpy(p + 2, "fffd", 4);
        p += 6;
    }
}

// SAX events of one frame: the top-level id and cmd are read whatever comes first, the
// args are built as a value while they stay within the nesting limit, and the depth of
// everything is counted (the parser itself is iterative, so any depth is safe here).
class CallReader {
public:
    using number_integer_t = CallJson::number_integer_t;
    using number_unsigned_t = CallJson::number_unsigned_t;
    using number_float_t = CallJson::number_float_t;
    using string_t = CallJson::string_t;
    using binary_t = CallJson::binary_t;

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    bool number_float(number_float_t v, const string_t&) { return value(v); }
    bool string(string_t& v) { return value(std::move(v)); }
    bool binary(binary_t&) { return value(nullptr); }

    bool start_object(std::size_t) { return open(CallJson::object()); }
    bool start_array(std::size_t) { return open(CallJson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Keys inside an ignored value, such as an object sent as the id, are dropped.
    bool key(string_t& k) {
        if (depth_ == 1) {
            member_ = std::move(k);
        } else if (building()) {
            pending_key_ = std::move(k);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        // Returning false ends the parse; the members read so far stay available.
        broken_ = true;
        return false;
    }

    bool top_is_object() const { return top_is_object_; }
    bool broken() const { return broken_; }
    const std::optional<std::string>& id_json() const { return id_json_; }
    const std::optional<std::string>& cmd() const { return cmd_; }
    bool too_deep() const { return too_deep_; }
    bool args_too_deep() const { return args_too_deep_; }
    std::optional<CallJson>& args() { return args_; }

private:
    bool building() const { return in_args_ && !args_too_deep_; }

    // A member of the call itself.
    void top_member(CallJson v) {
        // A repeated member replaces the earlier one even when its kind is wrong:
        // `{"id":1,"id":null}` ends with no id.
        if (member_ == "id") {
            id_json_.reset();
            if (v.is_number() || v.is_string()) id_json_ = dump(v);
        } else if (member_ == "cmd") {
            cmd_.reset();
            if (v.is_string()) cmd_ = v.get<std::string>();
        } else if (member_ == "args") {
            args_ = std::move(v);
            args_too_deep_ = false;
        }
    }

    // Places a value inside the args being built; the address of the placed value.
    CallJson* place(CallJson v) {
        // The pointers in stack_ stay valid because a parent gets its next element only after the
        // open child has closed and been popped.
        if (stack_.empty()) {
            args_ = std::move(v);
            return &*args_;
        }
        CallJson& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // A repeated key gives the same slot, so its last value wins.
        CallJson& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }

    bool value(CallJson v) {
        if (depth_ == 0) {
            seen_top_ = true;
        } else if (depth_ == 1) {
            top_member(std::move(v));
        } else if (building()) {
            place(std::move(v));
        }
        return true;
    }

    // depth_ is 1 inside the call object and 2 inside its args, so both count towards
    // max_call_nesting.
    bool open(CallJson container) {
        ++depth_;
        if (depth_ == 1) {
            if (!seen_top_) top_is_object_ = container.is_object();
            seen_top_ = true;
            return true;
        }
        if (depth_ == 2) {
            if (member_ == "args") {
                in_args_ = true;
                args_too_deep_ = false;
                stack_.clear();
                stack_.push_back(place(std::move(container)));
            } else {
                top_member(std::move(container));  // an id or cmd of the wrong kind
            }
        } else if (building()) {
            // Dropping the partial args turns building() false; the rest of them is parsed but
            // only its depth is counted.
            if (depth_ > max_call_nesting) {
                args_too_deep_ = true;
                args_.reset();
                stack_.clear();
            } else {
                stack_.push_back(place(std::move(container)));
            }
        }
        // This flag stays set even when a repeated args member replaces the deep one and clears
        // args_too_deep_.
        if (depth_ > max_call_nesting) too_deep_ = true;
        return true;
    }

    bool close() {
        // The pop must precede the change of in_args_, or the args' own container would stay on
        // the stack.
        if (building() && !stack_.empty()) stack_.pop_back();
        --depth_;
        if (depth_ == 1) in_args_ = false;
        return true;
    }

    int depth_ = 0;
    bool seen_top_ = false;
    bool top_is_object_ = false;
    bool broken_ = false;
    std::string member_;  // the call's member whose value comes next
    std::optional<std::string> id_json_;
    std::optional<std::string> cmd_;
    std::optional<CallJson> args_;
    bool in_args_ = false;
    bool args_too_deep_ = false;
    bool too_deep_ = false;
    std::vector<CallJson*> stack_;  // the open containers of the args
    std::string pending_key_;
};

}  // namespace

DecodedCall decode_call(std::string& frame, bool binary) {
    DecodedCall out;
    // A binary frame without a newline is all header. Bytes after the newline are not rewritten,
    // as a backslash there is plain data.
    const std::size_t header_size = binary ? std::min(frame.find('\n'), frame.size()) : frame.size();
    replace_lone_surrogate_escapes(std::span<char>(frame.data(), header_size));
    const std::string_view header(frame.data(), header_size);

    CallReader reader;
    // The strict flag (true) makes text after the call's closing brace an error; the last flag
    // refuses comments.
    CallJson::sax_parse(header.begin(), header.end(), &reader, CallJson::input_format_t::json, true, false);

    if (!reader.top_is_object()) {
        out.error = reader.broken() ? "malformed JSON" : "a call must be a JSON object";
        return out;
    }
    // A frame cut off before its id gets the syntax error, since the id might have followed.
    if (!reader.id_json()) {
        out.error = reader.broken() ? "malformed JSON" : "call without a number or string id";
        return out;
    }
    out.id_json = *reader.id_json();
    if (reader.broken()) {
        out.error = "malformed JSON";
        return out;
    }
    if (!reader.cmd()) {
        out.error = "call without a string cmd";
        return out;
    }
    out.cmd = *reader.cmd();
    if (reader.args_too_deep()) {
        out.error = fmt::format("invalid args for command `{}`: arrays and objects nested deeper than {} levels",
                                out.cmd, max_call_nesting);
        return out;
    }
    // Reached when the depth was outside the final args, for example in an unknown member.
    if (reader.too_deep()) {
        out.error = "call nested too deeply";
        return out;
    }
    if (binary) {
        // The header's own args are not used for a binary call; the pointer is set and holds JSON
        // null.
        out.args = std::make_shared<const CallJson>(nullptr);
    } else {
        auto& args = reader.args();
        // Absent args become an empty object, while an explicit null stays null.
        out.args = std::make_shared<const CallJson>(args ? std::move(*args) : CallJson::object());
    }
    return out;
}

}  // namespace qalo::ipc_detail
