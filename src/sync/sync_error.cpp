#include "sync/sync_error.hpp"

#include "db/error.hpp"

namespace qalo {

void throw_sync(std::string_view code, std::string_view message) { throw SyncError(code, std::string(message)); }

std::string sync_db_text(const std::exception& error) {
    if (const auto* db = dynamic_cast<const DbError*>(&error); db && db->kind() == DbError::Kind::Sqlite) {
        return db->message();
    }
    return error.what();
}

}  // namespace qalo
