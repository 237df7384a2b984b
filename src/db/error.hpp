#pragma once
#include <exception>
#include <string>

namespace qalo {

// The database layer's one error. Its what() is the display text the user sees.
class DbError : public std::exception {
public:
    enum class Kind { Io, Sqlite, Migration, NotFound };

    static DbError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static DbError sqlite(std::string message) { return {Kind::Sqlite, std::move(message)}; }
    // Also the carrier of domain validation and conflict messages.
    static DbError migration(std::string message) { return {Kind::Migration, std::move(message)}; }
    static DbError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return display_.c_str(); }

private:
    DbError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string display_;
};

}  // namespace qalo
