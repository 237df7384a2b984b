/*
 * Turns outside text into a JSON tree and reads records from it. The parser's events drive a
 * builder that places each value, refuses nesting past the limit and notes where keys were
 * repeated; those places become addresses in the finished document. A record reader then lines up
 * the members of an object or array with the field names, asking the document about repeats, and
 * the typed helpers check one member at a time. Refusals leave as JsonReadError.
 */
#include "util/json_reader.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qalo {
namespace {

using PathStep = std::variant<std::size_t, std::string>;

// Builds the value from the parser's events. The parser itself is iterative, so the
// depth test here is the only bound on nesting.
class TreeBuilder {
public:
    TreeBuilder(Json& root, const JsonReadOptions& options) : root_(root), options_(options) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return value(v); }
    bool string(std::string& v) { return value(std::move(v)); }
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Adds the member before its value arrives: slot_ points at it, and the next value or
    // container fills it. A repeated key finds the existing member, so the later value replaces
    // the earlier one in the earlier one's position.
    bool key(std::string& name) {
        Json& object = *stack_.back();
        if (object.contains(name)) {
            if (options_.repeated_keys == RepeatedKeys::refuse) return fail(fmt::format("repeated key \"{}\"", name));
            // Kept as a path, not an address: containers still being filled may move their
            // elements as they grow.
            repeated_paths_.push_back(current_path());
        }
        keys_.back() = name;
        slot_ = &object[name];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

    const std::string& error() const { return error_; }
    const std::vector<std::vector<PathStep>>& repeated_paths() const { return repeated_paths_; }

private:
    // Puts a value where the parser stands: at the root when nothing is open, at the end of an
    // open array, or in the slot key() prepared. The address returned for a container holds while
    // it is open, since its parent gains no members until it closes.
    template <typename V>
    Json* place(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.emplace_back(std::forward<V>(v));
            return &top.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    template <typename V>
    bool value(V&& v) {
        place(std::forward<V>(v));
        return true;
    }

    bool open(Json container) {
        // The root container counts as a level: with a limit of 128, the 129th container open at
        // once is refused before it is placed.
        if (static_cast<int>(stack_.size()) >= options_.max_depth) {
            return fail(fmt::format("JSON nesting deeper than {} levels", options_.max_depth));
        }
        stack_.push_back(place(std::move(container)));
        // Arrays get an entry too, though they leave it empty, so that keys_ and stack_ share
        // their indexes.
        keys_.emplace_back();
        return true;
    }

    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    bool fail(std::string message) {
        // The first message stands. Returning false is what stops the parser.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // The way from the root to the object on top of the stack.
    std::vector<PathStep> current_path() const {
        std::vector<PathStep> path;
        // The top container adds no step, as each step names a child of the one before. In [{},
        // {"b": {"c": 1, "c": 2}}] three containers are open at the second "c", and the path is 1,
        // "b".
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            if (stack_[i]->is_array()) {
                // The element being read is the last one added so far.
                path.emplace_back(stack_[i]->size() - 1);
            } else {
                path.emplace_back(keys_[i]);
            }
        }
        return path;
    }

    Json& root_;
    const JsonReadOptions& options_;
    std::vector<Json*> stack_;
    std::vector<std::string> keys_;  // the member being read, per open object
    Json* slot_ = nullptr;
    std::string error_;
    std::vector<std::vector<PathStep>> repeated_paths_;
};

// Walks a path down from the root; an empty path gives the root itself. Null means a step no
// longer fits, as when a later repeated key put a value of another type in its way.
const Json* follow(const Json& root, const std::vector<PathStep>& path) {
    const Json* at = &root;
    for (const PathStep& step : path) {
        if (const auto* index = std::get_if<std::size_t>(&step)) {
            if (!at->is_array() || *index >= at->size()) return nullptr;
            at = &(*at)[*index];
        } else {
            const auto& name = std::get<std::string>(step);
            if (!at->is_object()) return nullptr;
            const auto member = at->find(name);
            if (member == at->end()) return nullptr;
            at = &*member;
        }
    }
    return at;
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned literal

}  // namespace

JsonDocument read_outside_json(std::string_view text, const JsonReadOptions& options) {
    JsonDocument document;
    TreeBuilder builder(*document.root_, options);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok) throw JsonReadError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    // Addresses are taken only now, when the tree has stopped growing.
    for (const auto& path : builder.repeated_paths()) {
        if (const Json* object = follow(*document.root_, path)) document.repeated_.insert(object);
    }
    return document;
}

Json parse_outside_json(std::string_view text) { return read_outside_json(text).take_root(); }

std::optional<std::int64_t> json_int64(const Json& value) {
    // Unsigned values are tested first because is_number_integer() is true for them as well:
    // 9223372036854775808 would otherwise come out negative.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool json_equal_strict(const Json& a, const Json& b) {
    // The tree stores signed and unsigned integers as different types, so a 5 the program built
    // and a 5 it parsed may differ in type. Integers are therefore settled before the types are
    // compared.
    if (is_integer(a) || is_integer(b)) {
        if (!is_integer(a) || !is_integer(b)) return false;
        // Signs are compared first, because as 64 unsigned bits -1 equals 18446744073709551615.
        // Two non-negative values are then compared unsigned, which has room for those above the
        // signed maximum.
        const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_neg != b_neg) return false;
        return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal_strict(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b is enough; the order of members plays no
        // part.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !json_equal_strict(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// The pointers lead into value, which must outlive them. A member that is present but null gives a
// pointer to that JSON null, so callers can tell it from an absent one.
std::vector<const Json*> RecordReader::fields(const Json& value, std::span<const std::string_view> names,
                                              std::optional<std::size_t> min_array) const {
    std::vector<const Json*> out(names.size(), nullptr);
    if (value.is_array()) {
        // Without min_array an array needs exactly one value per name. With three names and a
        // minimum of two, two values are accepted and out[2] stays a null pointer.
        const std::size_t least = min_array.value_or(names.size());
        if (value.size() < least || value.size() > names.size()) {
            throw JsonReadError(fmt::format("invalid length {}, expected {} to {} values", value.size(), least,
                                            names.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
        return out;
    }
    if (!value.is_object()) throw JsonReadError("invalid type: expected an object or an array");
    // The document knows its objects by address, so value must be the object inside it; a copy is
    // not recognised as having repeated a key.
    if (mode == RecordMode::strict && document && document->repeats_keys(value)) {
        throw JsonReadError("duplicate field");
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::size_t i = 0;
        while (i < names.size() && names[i] != it.key()) ++i;
        if (i < names.size()) {
            out[i] = &*it;
        } else if (mode == RecordMode::strict) {
            throw JsonReadError(fmt::format("unknown field `{}`", it.key()));
        }
    }
    return out;
}

// Only an absent member is missing here. A JSON null passes, and the typed readers built on this
// refuse it by its type.
const Json& json_required(const Json* member, std::string_view name) {
    if (!member) throw JsonReadError(fmt::format("missing field `{}`", name));
    return *member;
}

// The reference points into the tree and lasts only as long as the member does.
const std::string& json_text(const Json* member, std::string_view name) {
    const Json& v = json_required(member, name);
    if (!v.is_string()) throw JsonReadError(fmt::format("invalid type for `{}`: expected a string", name));
    return v.get_ref<const std::string&>();
}

std::optional<std::string> json_opt_text(const Json* member, std::string_view name) {
    if (!member || member->is_null()) return std::nullopt;
    return json_text(member, name);
}

std::int64_t json_int64_field(const Json* member, std::string_view name) {
    const auto v = json_int64(json_required(member, name));
    // Integers above the signed maximum end here too, not only values of another type.
    if (!v) throw JsonReadError(fmt::format("invalid type for `{}`: expected a 64-bit integer", name));
    return *v;
}

std::optional<std::int64_t> json_opt_int64(const Json* member, std::string_view name) {
    if (!member || member->is_null()) return std::nullopt;
    return json_int64_field(member, name);
}

bool json_bool(const Json* member, std::string_view name) {
    const Json& v = json_required(member, name);
    if (!v.is_boolean()) throw JsonReadError(fmt::format("invalid type for `{}`: expected a boolean", name));
    return v.get<bool>();
}

const Json& json_array(const Json* member, std::string_view name) {
    const Json& v = json_required(member, name);
    if (!v.is_array()) throw JsonReadError(fmt::format("invalid type for `{}`: expected an array", name));
    return v;
}

// An empty array gives an empty list. A single item that is not a string, null included, refuses
// the whole field, and the error carries the array's name.
std::vector<std::string> json_texts(const Json* member, std::string_view name) {
    std::vector<std::string> out;
    for (const Json& item : json_array(member, name)) out.push_back(json_text(&item, name));
    return out;
}

}  // namespace qalo
