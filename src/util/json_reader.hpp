#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json.hpp"

// The one reader for JSON that comes from outside the program (model replies, sync
// files and the like): invalid UTF-8 and deep nesting are refused before anything can
// walk or copy the value, and repeated keys are refused or remembered.
namespace qalo {

inline constexpr int outside_json_max_depth = 128;

class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class RepeatedKeys {
    refuse,     // the text is refused
    keep_last,  // the last value stands; the object is remembered as having repeated a key
};

struct JsonReadOptions {
    int max_depth = outside_json_max_depth;  // arrays and objects nested deeper are refused
    RepeatedKeys repeated_keys = RepeatedKeys::keep_last;
};

// A parsed outside text. Record readers ask it whether an object repeated a key.
class JsonDocument {
public:
    explicit JsonDocument(Json root = nullptr) : root_(std::make_unique<Json>(std::move(root))) {}

    const Json& root() const { return *root_; }
    Json take_root() && { return std::move(*root_); }
    bool repeats_keys(const Json& object) const { return !repeated_.empty() && repeated_.contains(&object); }

private:
    friend JsonDocument read_outside_json(std::string_view, const JsonReadOptions&);
    std::unique_ptr<Json> root_;  // on the heap, so the addresses of its members outlive moves
    std::unordered_set<const Json*> repeated_;
};

// One JSON value making up the whole text (white space may follow). Throws JsonReadError
// for anything else: a syntax error, invalid UTF-8, a lone surrogate escape, a number
// out of range, nesting over the limit, a repeated key when refused.
JsonDocument read_outside_json(std::string_view text, const JsonReadOptions& options = {});

// read_outside_json with the defaults, the value alone.
Json parse_outside_json(std::string_view text);

// A JSON integer literal within the signed 64-bit range; none for anything else (7.0,
// 1e3, "7", true, 2^63).
std::optional<std::int64_t> json_int64(const Json& value);

// Same type and same value: an integer never equals a number with a fraction or an
// exponent (7 is not 7.0); arrays element by element, objects key by key.
bool json_equal_strict(const Json& a, const Json& b);

// Record readers over a parsed value: a record is an object, or an array of its field
// values in declared order.
enum class RecordMode {
    strict,   // keys the record does not name, and repeated keys, are refused
    lenient,  // such keys are ignored; a repeated key keeps its last value
};

struct RecordReader {
    const JsonDocument* document = nullptr;  // none for a value the program built
    RecordMode mode = RecordMode::strict;

    // The members of the record in field order, null pointers for absent ones. An array
    // form takes from min_array to all fields (the rest absent). Throws JsonReadError.
    std::vector<const Json*> fields(const Json& value, std::span<const std::string_view> names,
                                    std::optional<std::size_t> min_array = std::nullopt) const;
};

// Typed members; `name` only serves the error text. Each throws JsonReadError.
const Json& json_required(const Json* member, std::string_view name);
const std::string& json_text(const Json* member, std::string_view name);
std::optional<std::string> json_opt_text(const Json* member, std::string_view name);  // absent or null: none
std::int64_t json_int64_field(const Json* member, std::string_view name);
std::optional<std::int64_t> json_opt_int64(const Json* member, std::string_view name);  // absent or null: none
bool json_bool(const Json* member, std::string_view name);
const Json& json_array(const Json* member, std::string_view name);
std::vector<std::string> json_texts(const Json* member, std::string_view name);

}  // namespace qalo
