/*
 * Stores and reads the document index: rows describing workspace files, records of cached text,
 * and the counts and JSON made from them. The entry reads start from one shared SELECT and decode
 * it by column position, either into structs or straight into JSON text, so both forms depend on
 * the same column order. Document rows are keyed by workspace and path, cache rows by relative
 * path, and writing the same key again updates the existing row. The functions keep no state
 * between calls and begin no transaction, so a caller that needs several writes to land together
 * must arrange that on the connection.
 */
#include "workspace/document_index_store.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Applied by upsert_document_entry before the message is bound, so the table holds only the cut
// text and a longer original cannot be read back.
constexpr std::size_t error_message_limit = 300;

// Positions matter here: id is column 0 and error_message is column 18, and both entry_from_row
// and entry_members use these numbers. A column inserted in the middle shifts the later ones, so
// both must be renumbered with it. The text ends without a space, which is why the callers' WHERE
// parts begin with one.
constexpr std::string_view entry_columns =
    "SELECT id,workspace_id,path,relative_path,extension,size,modified_at,content_hash,extract_status,char_count,"
    "cache_rel_path,summary,summary_hash,summary_model_id,last_extracted_at,last_analyzed_at,last_accessed_at,"
    "error_code,error_message FROM document_index";

// The row must come from a query built on entry_columns and must already stand on a result after
// step(). Nullable columns are read through the get_opt calls, which keeps a NULL apart from an
// empty text or a 0.
DocumentIndexEntry entry_from_row(const Statement& row) {
    DocumentIndexEntry entry;
    entry.id = row.get_int(0);
    entry.workspace_id = row.get_int(1);
    entry.path = row.get_text(2);
    entry.relative_path = row.get_text(3);
    entry.extension = row.get_text(4);
    entry.size = row.get_int(5);
    entry.modified_at = row.get_int(6);
    entry.content_hash = row.get_opt_text(7);
    entry.extract_status = row.get_text(8);
    entry.char_count = row.get_int(9);
    entry.cache_rel_path = row.get_opt_text(10);
    entry.summary = row.get_opt_text(11);
    entry.summary_hash = row.get_opt_text(12);
    entry.summary_model_id = row.get_opt_int(13);
    entry.last_extracted_at = row.get_opt_int(14);
    entry.last_analyzed_at = row.get_opt_int(15);
    entry.last_accessed_at = row.get_opt_int(16);
    entry.error_code = row.get_opt_text(17);
    entry.error_message = row.get_opt_text(18);
    return entry;
}

// The members of to_json(entry_from_row(row)) and their columns.
constexpr JsonColumn entry_members[] = {
    {"id", 0, ColumnAs::integer},
    {"workspace_id", 1, ColumnAs::integer},
    {"path", 2, ColumnAs::text},
    {"relative_path", 3, ColumnAs::text},
    {"extension", 4, ColumnAs::text},
    {"size", 5, ColumnAs::integer},
    {"modified_at", 6, ColumnAs::integer},
    {"content_hash", 7, ColumnAs::optional_text},
    {"extract_status", 8, ColumnAs::text},
    {"char_count", 9, ColumnAs::integer},
    {"cache_rel_path", 10, ColumnAs::optional_text},
    {"summary", 11, ColumnAs::optional_text},
    {"summary_hash", 12, ColumnAs::optional_text},
    {"summary_model_id", 13, ColumnAs::optional_integer},
    {"last_extracted_at", 14, ColumnAs::optional_integer},
    {"last_analyzed_at", 15, ColumnAs::optional_integer},
    {"last_accessed_at", 16, ColumnAs::optional_integer},
    {"error_code", 17, ColumnAs::optional_text},
    {"error_message", 18, ColumnAs::optional_text},
};

// Shared by the struct list and the JSON list, so the two return the same rows in the same order.
Statement workspace_entries_statement(Connection& connection, std::int64_t workspace_id) {
    return connection.query(std::string(entry_columns) + " WHERE workspace_id=?1 ORDER BY relative_path",
                            workspace_id);
}

// Every status not listed counts as failed.
constexpr std::pair<std::string_view, std::uint64_t WorkspaceDocumentStatus::*> status_buckets[] = {
    {"ready", &WorkspaceDocumentStatus::ready},
    {"pending", &WorkspaceDocumentStatus::pending},
    {"unsupported", &WorkspaceDocumentStatus::unsupported},
    {"needs_ocr", &WorkspaceDocumentStatus::needs_ocr},
    {"too_large", &WorkspaceDocumentStatus::too_large},
};

// Clamps to 0 before the cast, because a negative value would wrap to a huge unsigned one: -1
// would become 18446744073709551615.
std::uint64_t count_of(const Statement& row, int column) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(row.get_int(column), 0));
}

}  // namespace

// An absent optional is written as null instead of being left out, so each record has the same 19
// keys. The JSON text queries do not come through here; a key renamed or added here needs the same
// change in entry_members.
Json to_json(const DocumentIndexEntry& entry) {
    return Json{{"id", entry.id},
                {"workspace_id", entry.workspace_id},
                {"path", entry.path},
                {"relative_path", entry.relative_path},
                {"extension", entry.extension},
                {"size", entry.size},
                {"modified_at", entry.modified_at},
                {"content_hash", json_or_null(entry.content_hash)},
                {"extract_status", entry.extract_status},
                {"char_count", entry.char_count},
                {"cache_rel_path", json_or_null(entry.cache_rel_path)},
                {"summary", json_or_null(entry.summary)},
                {"summary_hash", json_or_null(entry.summary_hash)},
                {"summary_model_id", json_or_null(entry.summary_model_id)},
                {"last_extracted_at", json_or_null(entry.last_extracted_at)},
                {"last_analyzed_at", json_or_null(entry.last_analyzed_at)},
                {"last_accessed_at", json_or_null(entry.last_accessed_at)},
                {"error_code", json_or_null(entry.error_code)},
                {"error_message", json_or_null(entry.error_message)}};
}

// Upserts conflict on the pair of workspace and path, so at most one row can match and a single
// step is enough.
std::optional<DocumentIndexEntry> get_document_entry(Connection& connection, std::int64_t workspace_id,
                                                     std::string_view path) {
    Statement row =
        connection.query(std::string(entry_columns) + " WHERE workspace_id=?1 AND path=?2", workspace_id, path);
    // An unindexed file is an ordinary result, not an error.
    if (!row.step()) return std::nullopt;
    return entry_from_row(row);
}

std::vector<DocumentIndexEntry> query_workspace_document_entries(Connection& connection, std::int64_t workspace_id) {
    Statement rows = workspace_entries_statement(connection, workspace_id);
    return collect_rows(rows, entry_from_row);
}

std::map<std::int64_t, std::vector<DocumentIndexEntry>> query_document_entries_by_workspace(
    Connection& connection, const std::vector<std::int64_t>& workspace_ids) {
    // The ids travel as one JSON array such as [3,7] in a single parameter, so the SQL text is the
    // same for one id or a thousand.
    const std::string ids = Json(workspace_ids).dump();
    std::map<std::int64_t, std::vector<DocumentIndexEntry>> out;
    // Creates an empty list for each requested id, so a workspace without rows still appears in
    // the result. A repeated id changes nothing, and no ids give an empty map.
    for (const std::int64_t id : workspace_ids) out[id];
    // Each folder's list sized from the index first, so every entry lands once, in place.
    Statement counts = connection.query(
        "SELECT workspace_id,count(*) FROM document_index WHERE workspace_id IN (SELECT value FROM json_each(?1)) "
        "GROUP BY workspace_id",
        ids);
    while (counts.step()) out[counts.get_int(0)].reserve(static_cast<std::size_t>(counts.get_int(1)));
    // "+" keeps the planner off the workspace index: one scan of the table.
    Statement rows =
        connection.query(std::string(entry_columns) + " WHERE +workspace_id IN (SELECT value FROM json_each(?1))", ids);
    while (rows.step()) out[rows.get_int(1)].push_back(entry_from_row(rows));
    // Compares the strings byte by byte, without regard to locale.
    const auto by_path = [](const DocumentIndexEntry& a, const DocumentIndexEntry& b) {
        return a.relative_path < b.relative_path;
    };
    // The scan has no ORDER BY, so the order by relative path is made here, separately for each
    // workspace.
    for (auto& [_, entries] : out) {
        // Lists that came out in order, including empty and one-entry ones, skip the extra vector
        // and the moves.
        if (std::is_sorted(entries.begin(), entries.end(), by_path)) continue;
        // Sort positions, then move each entry once into its place.
        std::vector<std::size_t> order(entries.size());
        // Starts as the identity. For the paths c, a, b it is 0, 1, 2 and becomes 1, 2, 0 after
        // the sort: the entry at 1 goes first, the one at 0 last.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Swaps small indexes instead of entries with many strings. Entries that compare equal
        // keep their scan order.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return by_path(entries[a], entries[b]); });
        std::vector<DocumentIndexEntry> sorted;
        sorted.reserve(entries.size());
        // Each index occurs once in order, so no entry is read after it was moved from.
        for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
        entries = std::move(sorted);
    }
    return out;
}

// Goes from row to JSON text without building entries, using the positions in entry_members.
JsonText query_workspace_document_entries_json(Connection& connection, std::int64_t workspace_id) {
    Statement rows = workspace_entries_statement(connection, workspace_id);
    return json_array_of_rows(rows, entry_members);
}

// Every path of a workspace is its root, "/" and the relative path, so path order is
// relative-path order, and the (workspace_id, path) key reads a page without a sort.
JsonText query_workspace_document_page_json(Connection& connection, std::int64_t workspace_id, std::uint64_t offset,
                                            std::uint32_t limit) {
    // The offset is capped at INT64_MAX because SQLite integers are signed. Cast directly, 2^63
    // would turn negative, which SQLite takes as offset 0, and a page far past the end would
    // return the first rows instead of none. With a limit of 50, offset 100 gives the third page;
    // a limit of 0 gives no rows.
    Statement rows = connection.query(
        std::string(entry_columns) + " WHERE workspace_id=?1 ORDER BY path LIMIT ?2 OFFSET ?3", workspace_id,
        static_cast<std::int64_t>(limit), static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
    return json_array_of_rows(rows, entry_members);
}

// A first 'ready' extraction is stamped too, so a workspace indexed once shows when.
void upsert_document_entry(Connection& connection, const DocumentIndexFields& row) {
    // Only a view, so the text it points to must stay alive until execute returns. Without an
    // error message it stays empty and the column is set to NULL.
    std::optional<std::string_view> message;
    if (row.error_message) message = take_chars(*row.error_message, error_message_limit);
    // ?11 is the current time; it fills last_accessed_at and, for a ready row, last_extracted_at
    // too. On conflict the id, the summary columns and last_analyzed_at are left as they are, so
    // indexing a file again does not drop its summary. A status other than ready keeps the earlier
    // extraction time: ready at 1000 and then failed at 2000 leaves last_extracted_at at 1000 and
    // last_accessed_at at 2000.
    connection.execute(
        "INSERT INTO document_index (workspace_id,path,relative_path,extension,size,modified_at,content_hash,"
        "extract_status,char_count,cache_rel_path,last_accessed_at,error_code,error_message,last_extracted_at) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,CASE WHEN ?8='ready' THEN ?11 END) ON CONFLICT(workspace_id,path) DO UPDATE SET "
        "relative_path=excluded.relative_path,extension=excluded.extension,size=excluded.size,modified_at=excluded."
        "modified_at,content_hash=excluded.content_hash,extract_status=excluded.extract_status,char_count=excluded."
        "char_count,cache_rel_path=excluded.cache_rel_path,last_accessed_at=excluded.last_accessed_at,error_code="
        "excluded.error_code,error_message=excluded.error_message,last_extracted_at=CASE WHEN "
        "excluded.extract_status='ready' THEN excluded.last_accessed_at ELSE document_index.last_extracted_at END",
        row.workspace_id, row.path, row.relative_path, row.extension, row.size, row.modified_at, row.content_hash,
        row.extract_status, row.char_count, row.cache_rel_path, unix_now(), row.error_code, message);
}

void update_document_summary(Connection& connection, std::int64_t workspace_id, std::string_view path,
                             std::string_view summary, std::string_view summary_hash) {
    // The model id is cleared so that one stored with an earlier summary does not stay beside the
    // new text. If the path is not indexed, nothing is updated and no row is created;
    // last_analyzed_at is not touched.
    connection.execute(
        "UPDATE document_index SET summary=?1,summary_hash=?2,summary_model_id=NULL WHERE workspace_id=?3 AND "
        "path=?4",
        summary, summary_hash, workspace_id, path);
}

// Removes the index row only. A cache_entries record for the same file stays, and a path without a
// row deletes nothing.
void delete_document_entry(Connection& connection, std::int64_t workspace_id, std::string_view path) {
    connection.execute("DELETE FROM document_index WHERE workspace_id=?1 AND path=?2", workspace_id, path);
}

void record_cache_entry(Connection& connection, std::string_view category, std::string_view relative_path,
                        const std::optional<std::string>& content_hash, std::int64_t size_bytes,
                        const std::optional<std::string>& owner_type, std::optional<std::int64_t> owner_id) {
    // A new record is marked rebuildable and gets the same time in both time columns. When the
    // relative path exists already, category, rebuildable and created_at keep their first values:
    // written at 1000 and again at 2000, it has created_at 1000 and last_accessed_at 2000.
    connection.execute(
        "INSERT INTO cache_entries (category,relative_path,content_hash,size_bytes,rebuildable,owner_type,owner_id,"
        "created_at,last_accessed_at) VALUES (?1,?2,?3,?4,1,?5,?6,?7,?7) ON CONFLICT(relative_path) DO UPDATE SET "
        "content_hash=excluded.content_hash,size_bytes=excluded.size_bytes,owner_type=excluded.owner_type,owner_id="
        "excluded.owner_id,last_accessed_at=excluded.last_accessed_at",
        category, relative_path, content_hash, size_bytes, owner_type, owner_id, unix_now());
}

// Changes only the access time. A path that has no record is ignored, not added.
void touch_cache_entry(Connection& connection, std::string_view relative_path) {
    connection.execute("UPDATE cache_entries SET last_accessed_at=?1 WHERE relative_path=?2", unix_now(),
                       relative_path);
}

Json to_json(const WorkspaceDocumentStatus& status) {
    return Json{{"workspace_id", status.workspace_id},
                {"total", status.total},
                {"ready", status.ready},
                {"pending", status.pending},
                {"unsupported", status.unsupported},
                {"failed", status.failed},
                {"needs_ocr", status.needs_ocr},
                {"too_large", status.too_large},
                {"last_indexed_at", json_or_null(status.last_indexed_at)}};
}

// Gets one row per distinct status from the database and adds each group to its bucket. A
// workspace without rows yields zeros and no last_indexed_at.
WorkspaceDocumentStatus get_workspace_document_status(Connection& connection, std::int64_t workspace_id) {
    WorkspaceDocumentStatus status;
    status.workspace_id = workspace_id;
    Statement rows = connection.query(
        "SELECT extract_status, COUNT(*), MAX(last_extracted_at) FROM document_index WHERE workspace_id=?1 "
        "GROUP BY extract_status",
        workspace_id);
    while (rows.step()) {
        const std::string extract_status = rows.get_text(0);
        const std::uint64_t count = count_of(rows, 1);
        // Added before the bucket is chosen, so the total equals the sum of the six buckets.
        // Groups of 5 ready, 2 needs_ocr and 1 with an unlisted status give a total of 8 and
        // failed 1.
        status.total += count;
        // Starts at failed and is replaced on a match. Several unlisted statuses arrive as
        // separate groups, which is why the count is added and not assigned.
        std::uint64_t WorkspaceDocumentStatus::*bucket = &WorkspaceDocumentStatus::failed;
        for (const auto& [name, member] : status_buckets) {
            if (extract_status == name) bucket = member;
        }
        status.*bucket += count;
        // Takes the newest time over all statuses, not just ready, since a file that fails now may
        // keep the time of an earlier extraction. MAX is NULL for a group that has no times, and
        // such a group is passed over.
        if (auto latest = rows.get_opt_int(2); latest && (!status.last_indexed_at || *latest > *status.last_indexed_at)) {
            status.last_indexed_at = latest;
        }
    }
    return status;
}

Json to_json(const DocumentIndexResult& result) {
    return Json{{"workspace_id", result.workspace_id},
                {"scanned", result.scanned},
                {"ready", result.ready},
                {"reused", result.reused},
                {"failed", result.failed},
                {"skipped", result.skipped}};
}

}  // namespace qalo
