#pragma once
#include <exception>
#include <string>

namespace qalo {

// The database layer's one error. Its what() is the display text the user sees.
class DbError : public std::exception {
public:
    enum class Kind { Io, Sqlite, Migration, NotFound };

    static DbError io(std::string message) { return {Kind::Io, std::move(message)}; }
    // `result` is SQLite's result code, 0 when the failure has none.
    static DbError sqlite(std::string message, int result = 0) {
        DbError error{Kind::Sqlite, std::move(message)};
        error.result_ = result;
        return error;
    }
    // Also the carrier of domain validation and conflict messages.
    static DbError migration(std::string message) { return {Kind::Migration, std::move(message)}; }
    static DbError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }

    Kind kind() const noexcept { return kind_; }
    // Another connection held the lock past the busy timeout.
    bool busy() const noexcept;
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return display_.c_str(); }

private:
    DbError(Kind kind, std::string message);

    Kind kind_;
    int result_ = 0;
    std::string message_;
    std::string display_;
};

}  // namespace qalo
