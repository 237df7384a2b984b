#pragma once
#include <string>

#include "util/coded_error.hpp"

namespace qalo {

// The database layer's one error. Its what() is the display text for the log; the
// page gets the code of its condition (told by SQLite's extended result code) and
// user_text(), a sentence in place of SQLite's English.
class DbError : public CodedError {
public:
    enum class Kind { Io, Sqlite, Migration, NotFound };

    static DbError io(std::string message) { return {Kind::Io, std::move(message)}; }
    // `result` is SQLite's extended result code, 0 when the failure has none.
    static DbError sqlite(std::string message, int result = 0) { return {Kind::Sqlite, std::move(message), result}; }
    // A row a read needed is not there.
    static DbError no_row();
    // A stored value does not read as the type asked for.
    static DbError mismatch(std::string message);
    // A schema step that failed.
    static DbError migration(std::string message) { return {Kind::Migration, std::move(message)}; }
    static DbError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }

    Kind kind() const noexcept { return kind_; }
    int result() const noexcept { return result_; }
    // Another connection held the lock past the busy timeout.
    bool busy() const noexcept;
    const char* what() const noexcept override { return display_.c_str(); }
    std::string user_text() const override;

private:
    DbError(Kind kind, std::string message, int result = 0);

    Kind kind_;
    int result_ = 0;
    std::string display_;
};

}  // namespace qalo
