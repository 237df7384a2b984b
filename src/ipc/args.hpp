#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/json_text.hpp"

namespace qalo {

// Reads one command's arguments by their camelCase keys. Every failure is a
// CommandError "invalid args `{key}` for command `{command}`: {message}".
class CommandArgs {
public:
    CommandArgs(std::string_view command, const Json* args, bool bytes_payload);

    std::string_view command() const { return command_; }

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    // A text that names a file or folder (or becomes one): refused when it holds a NUL
    // (util/text_checks.hpp, require_path_text).
    std::string path(std::string_view key) const;
    std::optional<std::string> opt_path(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::optional<std::int64_t> opt_int64(std::string_view key) const;
    std::uint32_t uint32(std::string_view key) const;
    std::optional<std::uint32_t> opt_uint32(std::string_view key) const;
    std::uint64_t uint64(std::string_view key) const;
    std::optional<std::uint64_t> opt_uint64(std::string_view key) const;
    // Any JSON value, null included; only absence fails.
    Json value(std::string_view key) const;
    // Any JSON value but null; none when absent or null.
    std::optional<Json> opt_value(std::string_view key) const;
    // A record: the value must be present and non-null; the reader converts it and
    // throws ArgTypeError (or std::exception) with the reason on a mismatch.
    const Json& record(std::string_view key) const;

    [[noreturn]] void fail(std::string_view key, std::string_view message) const;

private:
    // The value under the key; nullptr when absent (or null and `null_is_absent`).
    const Json* lookup(std::string_view key, bool optional) const;

    std::string command_;
    const Json* args_;
    bool bytes_payload_;
};

}  // namespace qalo
