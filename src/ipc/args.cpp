/*
 * Turns the JSON arguments of one command into typed values, or throws a CommandError naming the
 * key and the command. The typed getters go through lookup, which settles whether the key is
 * present, and then check the JSON type themselves. The optional getters first ask lookup whether
 * there is a value and then hand over to the required getter, so a present value of the wrong type
 * is still an error, not an absent one.
 */
#include "ipc/args.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/command_error.hpp"
#include "util/json_text.hpp"
#include "util/text_checks.hpp"

namespace qalo {
namespace {

template <typename T>
T read_integer(const CommandArgs& args, std::string_view key, const Json& value, std::string_view type) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values, and one above the int64 maximum would turn negative if read as int64. For u32,
    // 4294967295 passes and 4294967296 fails.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(number);
        args.fail(key, fmt::format("invalid value: integer `{}`, expected {}", number, type));
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // Reached by integers stored as signed. A -1 asked for as u32 or u64 fails the range test,
        // while a non-negative one still converts. A float such as 3.0 gets past both integer
        // tests and ends as a type mismatch.
        if constexpr (std::is_signed_v<T>) {
            if (number >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                number <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                return static_cast<T>(number);
            }
        } else if (number >= 0 && static_cast<std::uint64_t>(number) <= std::numeric_limits<T>::max()) {
            return static_cast<T>(number);
        }
        args.fail(key, fmt::format("invalid value: integer `{}`, expected {}", number, type));
    }
    args.fail(key, json_type_mismatch(value, type));
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, const Json* args, bool bytes_payload)
    : command_(command), args_(args), bytes_payload_(bytes_payload) {}

void CommandArgs::fail(std::string_view key, std::string_view message) const {
    throw CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

// With optional false the result is never null, since a missing key throws, so callers dereference
// it directly. A null under a required key counts as present and is returned, leaving the getter
// to reject or accept it. The pointer leads into the caller's JSON, which must outlive its use.
const Json* CommandArgs::lookup(std::string_view key, bool optional) const {
    if (bytes_payload_) {
        fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                              key));
    }
    // Absent arguments, or arguments that are not an object, are treated like an object without
    // the key.
    if (args_ != nullptr && args_->is_object()) {
        const auto found = args_->find(key);
        if (found != args_->end()) {
            if (found->is_null() && optional) return nullptr;
            return &*found;
        }
    }
    if (optional) return nullptr;
    fail(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string CommandArgs::text(std::string_view key) const {
    const Json& value = *lookup(key, false);
    if (!value.is_string()) fail(key, json_type_mismatch(value, "a string"));
    return value.get<std::string>();
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
    if (lookup(key, true) == nullptr) return std::nullopt;
    return text(key);
}

std::string CommandArgs::path(std::string_view key) const {
    std::string value = text(key);
    require_path_text(value);
    return value;
}

std::optional<std::string> CommandArgs::opt_path(std::string_view key) const {
    if (lookup(key, true) == nullptr) return std::nullopt;
    return path(key);
}

bool CommandArgs::boolean(std::string_view key) const {
    const Json& value = *lookup(key, false);
    if (!value.is_boolean()) fail(key, json_type_mismatch(value, "a boolean"));
    return value.get<bool>();
}

std::optional<bool> CommandArgs::opt_boolean(std::string_view key) const {
    if (lookup(key, true) == nullptr) return std::nullopt;
    return boolean(key);
}

std::int64_t CommandArgs::int64(std::string_view key) const {
    return read_integer<std::int64_t>(*this, key, *lookup(key, false), "i64");
}
std::optional<std::int64_t> CommandArgs::opt_int64(std::string_view key) const {
    if (lookup(key, true) == nullptr) return std::nullopt;
    return int64(key);
}
std::uint32_t CommandArgs::uint32(std::string_view key) const {
    return read_integer<std::uint32_t>(*this, key, *lookup(key, false), "u32");
}
std::optional<std::uint32_t> CommandArgs::opt_uint32(std::string_view key) const {
    if (lookup(key, true) == nullptr) return std::nullopt;
    return uint32(key);
}
std::uint64_t CommandArgs::uint64(std::string_view key) const {
    return read_integer<std::uint64_t>(*this, key, *lookup(key, false), "u64");
}
std::optional<std::uint64_t> CommandArgs::opt_uint64(std::string_view key) const {
    if (lookup(key, true) == nullptr) return std::nullopt;
    return uint64(key);
}

// An explicit null comes back as a JSON null here, whereas opt_value reports it as no value.
Json CommandArgs::value(std::string_view key) const { return *lookup(key, false); }

std::optional<Json> CommandArgs::opt_value(std::string_view key) const {
    const Json* found = lookup(key, true);
    if (found == nullptr) return std::nullopt;
    return *found;
}

// Returns a reference into the arguments, not a copy. Null is the one kind of value refused here.
const Json& CommandArgs::record(std::string_view key) const {
    const Json& value = *lookup(key, false);
    if (value.is_null()) fail(key, json_type_mismatch(value, "a map"));
    return value;
}

}  // namespace qalo
