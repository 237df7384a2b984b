/*
 * Gives folder sync its error type, the codes and shared sentences it is raised with, and the
 * bridge from database failures to it. Database work runs inside sync_db, which lets a SyncError
 * through untouched and turns other standard exceptions into one under the caller's code, worded
 * by sync_db_text. The code therefore says which step failed and the message says why. Code that
 * has to react to a busy database must ask is_database_busy before that translation, since the
 * original exception does not survive it.
 */
#pragma once
#include <string>
#include <string_view>

#include "util/coded_error.hpp"

namespace qalo {

// The one error of folder sync: a stable SYNC_ code and the message the user reads
// (a fixed sentence or the text of the cause), which is also its value `detail` unless
// it names values of its own: many codes are raised with several sentences.
class SyncError : public CodedError {
public:
    // The message is copied into both places on purpose: the order in which the arguments are
    // evaluated is not fixed, so moving it into one could leave the other empty.
    SyncError(std::string_view code, std::string message) : CodedError(code, message, {{"detail", message}}) {}
    // Takes the params as they are and adds no `detail`; a caller that still wants the sentence
    // among the values must put it there. Passing an empty list gives an error without values.
    SyncError(std::string_view code, std::string message, ErrorParams params)
        : CodedError(code, std::move(message), std::move(params)) {}
};

// Every code, in byte order.
namespace sync_code {
// Each value is "SYNC_" and the constant's name in upper case. As inline constants they can sit in
// a header that many sources include and still be one definition.
inline constexpr std::string_view already_running = "SYNC_ALREADY_RUNNING";
inline constexpr std::string_view base_invalid = "SYNC_BASE_INVALID";
// The order is that of the lower-case names, where "_" sorts before the letters: base_invalid
// stands before baseline_changed, although in upper case "_" would sort after "L".
inline constexpr std::string_view baseline_changed = "SYNC_BASELINE_CHANGED";
inline constexpr std::string_view baseline_pending = "SYNC_BASELINE_PENDING";
inline constexpr std::string_view baseline_reset = "SYNC_BASELINE_RESET";
inline constexpr std::string_view blob_collision = "SYNC_BLOB_COLLISION";
inline constexpr std::string_view blob_in_database = "SYNC_BLOB_IN_DATABASE";
inline constexpr std::string_view blob_index = "SYNC_BLOB_INDEX";
inline constexpr std::string_view blob_integrity = "SYNC_BLOB_INTEGRITY";
inline constexpr std::string_view blob_name = "SYNC_BLOB_NAME";
inline constexpr std::string_view blob_path = "SYNC_BLOB_PATH";
inline constexpr std::string_view blob_read = "SYNC_BLOB_READ";
inline constexpr std::string_view blob_unsafe = "SYNC_BLOB_UNSAFE";
inline constexpr std::string_view blob_write = "SYNC_BLOB_WRITE";
inline constexpr std::string_view chunk_pending = "SYNC_CHUNK_PENDING";
inline constexpr std::string_view conflict_deleted = "SYNC_CONFLICT_DELETED";
inline constexpr std::string_view conflict_invalid = "SYNC_CONFLICT_INVALID";
inline constexpr std::string_view conflict_stale = "SYNC_CONFLICT_STALE";
inline constexpr std::string_view db_open = "SYNC_DB_OPEN";
// read_local_baseline passes this to sync_db, so a locked database arrives under this code too and
// differs only in its sentence.
inline constexpr std::string_view db_read = "SYNC_DB_READ";
inline constexpr std::string_view db_write = "SYNC_DB_WRITE";
inline constexpr std::string_view device_sequence_conflict = "SYNC_DEVICE_SEQUENCE_CONFLICT";
inline constexpr std::string_view direction_required = "SYNC_DIRECTION_REQUIRED";
// Raised by remove_half_made when listing the sync root fails. The text is also the beginning of
// SYNC_DIRECTORY_READ_FAILED, so compare whole codes, not prefixes.
inline constexpr std::string_view directory_read = "SYNC_DIRECTORY_READ";
inline constexpr std::string_view directory_read_failed = "SYNC_DIRECTORY_READ_FAILED";
inline constexpr std::string_view directory_unsafe = "SYNC_DIRECTORY_UNSAFE";
// Raised by remove_half_made when an entry cannot be deleted, as opposed to directory_read for a
// failed listing.
inline constexpr std::string_view directory_write = "SYNC_DIRECTORY_WRITE";
inline constexpr std::string_view folder_incomplete = "SYNC_FOLDER_INCOMPLETE";
inline constexpr std::string_view folder_unavailable = "SYNC_FOLDER_UNAVAILABLE";
inline constexpr std::string_view generation_changed = "SYNC_GENERATION_CHANGED";
inline constexpr std::string_view invalid_device = "SYNC_INVALID_DEVICE";
inline constexpr std::string_view invalid_directory = "SYNC_INVALID_DIRECTORY";
inline constexpr std::string_view invalid_interval = "SYNC_INVALID_INTERVAL";
inline constexpr std::string_view jobs_active = "SYNC_JOBS_ACTIVE";
inline constexpr std::string_view journal_invalid = "SYNC_JOURNAL_INVALID";
inline constexpr std::string_view local_baseline_changed = "SYNC_LOCAL_BASELINE_CHANGED";
inline constexpr std::string_view manifest_invalid = "SYNC_MANIFEST_INVALID";
inline constexpr std::string_view manifest_read_failed = "SYNC_MANIFEST_READ_FAILED";
inline constexpr std::string_view manifest_too_large = "SYNC_MANIFEST_TOO_LARGE";
inline constexpr std::string_view manifest_unsafe = "SYNC_MANIFEST_UNSAFE";
inline constexpr std::string_view manifest_unsupported = "SYNC_MANIFEST_UNSUPPORTED";
inline constexpr std::string_view not_connected = "SYNC_NOT_CONNECTED";
inline constexpr std::string_view path_invalid = "SYNC_PATH_INVALID";
inline constexpr std::string_view record_too_large = "SYNC_RECORD_TOO_LARGE";
inline constexpr std::string_view recovery_write = "SYNC_RECOVERY_WRITE";
inline constexpr std::string_view reference_invalid = "SYNC_REFERENCE_INVALID";
inline constexpr std::string_view reference_pending = "SYNC_REFERENCE_PENDING";
inline constexpr std::string_view reserved_name_conflict = "SYNC_RESERVED_NAME_CONFLICT";
inline constexpr std::string_view resolution_invalid = "SYNC_RESOLUTION_INVALID";
inline constexpr std::string_view retention_pending = "SYNC_RETENTION_PENDING";
inline constexpr std::string_view row_invalid = "SYNC_ROW_INVALID";
inline constexpr std::string_view row_key = "SYNC_ROW_KEY";
inline constexpr std::string_view schema_unsafe = "SYNC_SCHEMA_UNSAFE";
inline constexpr std::string_view serialize = "SYNC_SERIALIZE";
inline constexpr std::string_view settings_invalid = "SYNC_SETTINGS_INVALID";
inline constexpr std::string_view settings_read = "SYNC_SETTINGS_READ";
inline constexpr std::string_view settings_write = "SYNC_SETTINGS_WRITE";
inline constexpr std::string_view state_identity = "SYNC_STATE_IDENTITY";
inline constexpr std::string_view state_integrity = "SYNC_STATE_INTEGRITY";
inline constexpr std::string_view state_invalid = "SYNC_STATE_INVALID";
inline constexpr std::string_view state_publish = "SYNC_STATE_PUBLISH";
inline constexpr std::string_view state_read = "SYNC_STATE_READ";
inline constexpr std::string_view state_too_large = "SYNC_STATE_TOO_LARGE";
inline constexpr std::string_view state_unsafe = "SYNC_STATE_UNSAFE";
inline constexpr std::string_view state_write = "SYNC_STATE_WRITE";
inline constexpr std::string_view state_wrong_dataset = "SYNC_STATE_WRONG_DATASET";
inline constexpr std::string_view table_unsupported = "SYNC_TABLE_UNSUPPORTED";
inline constexpr std::string_view value_invalid = "SYNC_VALUE_INVALID";
inline constexpr std::string_view value_range = "SYNC_VALUE_RANGE";
}  // namespace sync_code

// The fixed sentences that more than one place raises.
namespace sync_text {
// These are messages without a code; whoever raises one picks the code, so the same sentence can
// appear under several.
inline constexpr std::string_view unsafe_identifier = "同步数据表标识无效";
inline constexpr std::string_view state_corrupt = "本机同步状态损坏";
inline constexpr std::string_view stamps_corrupt = "本机字段版本损坏";
inline constexpr std::string_view row_not_object = "同步行格式无效";
inline constexpr std::string_view key_missing = "同步数据缺少主键";
// A chunk cut short or not matching its name may still be arriving.
inline constexpr std::string_view chunk_integrity = "同步分片校验失败，未应用此包；请等待云盘下载完整后重试，本机数据未被此包改写";
// Chosen by sync_db_text in place of the database's own text. It replaces the message only: the
// code stays the one given to sync_db.
inline constexpr std::string_view database_busy = "数据库正忙，请稍后重试";
}  // namespace sync_text

// Being noreturn, it can end a function that returns a value without a return statement after it.
// Both views are copied into the error, so they may point at temporaries.
[[noreturn]] void throw_sync(std::string_view code, std::string_view message);

// Runs `body`, turning a database failure into `code` with the SQLite text (no prefix)
// or, for other database-layer failures, the display text.
template <typename F>
decltype(auto) sync_db(std::string_view code, F&& body);

// The message of a database failure as sync reports it: a lock held too long by another
// connection (told by SQLite's result code) as a sentence.
std::string sync_db_text(const std::exception& error);
// Answers true only for a DbError. A SyncError that sync_db made from a busy database gives false,
// even though its message is the busy sentence.
bool is_database_busy(const std::exception& error);

// Stays below the declaration of sync_db_text: that call depends on no template parameter, so its
// name must be known here. With decltype(auto) the result has exactly the type `body` returns, so
// void works and a reference stays a reference, which must not point at a local of the body.
template <typename F>
decltype(auto) sync_db(std::string_view code, F&& body) {
    try {
        // Only what is thrown while the body runs is translated. A statement handed out and
        // stepped later raises its own error, so finish the database work inside the body.
        return body();
    } catch (const SyncError&) {
        // This handler must come before the next one, which would catch a SyncError as well.
        // Rethrowing keeps code and params, so with nested calls the innermost code wins:
        // state_write raised inside a sync_db(db_write, …) is still SYNC_STATE_WRITE.
        throw;
    } catch (const std::exception& error) {
        // Catches every other standard exception, not just those of the database: a
        // std::logic_error from the body also gets `code`, with its what() as message and
        // `detail`. Something thrown that does not derive from std::exception passes through.
        throw SyncError(code, sync_db_text(error));
    }
}

}  // namespace qalo
