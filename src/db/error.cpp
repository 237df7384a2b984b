#include "db/error.hpp"

#include <sqlite3.h>

namespace qalo {
namespace {

const char* prefix_of(DbError::Kind kind) {
    switch (kind) {
        case DbError::Kind::Io: return "io error: ";
        case DbError::Kind::Sqlite: return "sqlite error: ";
        case DbError::Kind::Migration: return "migration error: ";
        case DbError::Kind::NotFound: return "not found: ";
    }
    return "";
}

}  // namespace

bool DbError::busy() const noexcept {
    const int primary = result_ & 0xff;
    return kind_ == Kind::Sqlite && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

DbError::DbError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), display_(prefix_of(kind) + message_) {}

}  // namespace qalo
