/*
 * Tells database failures apart by the dynamic type of the thrown object, not by its text, and
 * words them for SyncError.
 */
#include "sync/sync_error.hpp"

#include "db/error.hpp"

namespace qalo {

void throw_sync(std::string_view code, std::string_view message) { throw SyncError(code, std::string(message)); }

bool is_database_busy(const std::exception& error) {
    const auto* db = dynamic_cast<const DbError*>(&error);
    return db != nullptr && db->busy();
}

std::string sync_db_text(const std::exception& error) {
    // Tested first: a busy error may also be of kind Sqlite, and would then leave with its raw
    // message.
    if (is_database_busy(error)) return std::string(sync_text::database_busy);
    if (const auto* db = dynamic_cast<const DbError*>(&error); db && db->kind() == DbError::Kind::Sqlite) {
        return db->message();
    }
    return error.what();
}

}  // namespace qalo
