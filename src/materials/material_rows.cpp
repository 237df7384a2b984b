/*
 * Names and locates the files of the blob store, and reads, edits and deletes the material rows
 * that refer to them. Reads share one SELECT and pass through attach_note_failure, so single and
 * listed materials have the same shape. Edits and single deletes carry the revision the caller
 * last saw and are refused when it no longer matches. Deletes mark the segments' knowledge sources
 * first, while the segment rows can still be looked up by material.
 */
#include "materials/material_rows.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "db/optional_param.hpp"
#include "knowledge/deleted_sources.hpp"
#include "materials/material_notes.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

// Both inserts are constants, and the join ends in a blank, so callers append "WHERE" directly.
// The inner join leaves out a material without a blob row; the left join in the notes keeps one
// without a code.
const std::string material_row_sql = fmt::format(
    "SELECT m.*,b.byte_size,b.media_type{} FROM kol_materials m JOIN material_blobs b ON b.hash=m.blob_hash {}",
    note_code_columns, note_code_join);

std::vector<Json> with_note_failures(std::vector<Json> rows) {
    for (Json& row : rows) attach_note_failure(row);
    return rows;
}

// With no slash allowed and no leading dot, a name can be neither a path nor "." or "..".
bool valid_store_name(std::string_view name) {
    if (name.empty() || name.size() > 100 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.';
        if (!ok) return false;
    }
    return true;
}

// Only the store's own components are judged: a linked home or cloud folder above the
// data directory is the user's choice.
void reject_linked_component(const fs::path& path) {
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it and report the target.
    if (::lstat(path.c_str(), &info) != 0) {
        // A component that does not exist yet is no link, so a store not yet created passes. Other
        // errors leave the question open and are refused.
        if (errno == ENOENT || errno == ENOTDIR) return;
        throw Refusal("materials.store_path_unchecked", "无法校验应用写入路径");
    }
    if (S_ISLNK(info.st_mode)) throw Refusal("materials.store_path_linked", "应用写入路径包含符号链接或目录联接，已阻止操作");
}

std::string text_of(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

fs::path blob_dir(const fs::path& attachments) { return attachments / "blobs"; }

void reject_linked_store_folders(const fs::path& attachments) {
    reject_linked_component(attachments);
    reject_linked_component(blob_dir(attachments));
}

fs::path resolve_blob_path(const fs::path& attachments, std::string_view name) {
    // The name is checked before it is joined, because joining an absolute path would replace the
    // blob folder altogether.
    if (!valid_store_name(name)) throw Refusal("materials.store_path_invalid", "资料存储路径无效");
    const fs::path path = blob_dir(attachments) / std::string(name);
    reject_linked_store_folders(attachments);
    reject_linked_component(path);
    return path;
}

bool is_blob_file_name(std::string_view name) {
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto is_alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // 64 digits, the dot and 1 to 20 characters make 66 to 85 bytes. The length is tested first,
    // so that name[64] exists.
    if (name.size() < 66 || name.size() > 85 || name[64] != '.') return false;
    return std::all_of(name.begin(), name.begin() + 64, is_hex) && std::all_of(name.begin() + 65, name.end(), is_alnum);
}

// A result has 1 to 20 lower-case letters or digits, which is what is_blob_file_name accepts after
// the dot. An extension "PDF" becomes "pdf"; one with a hyphen or a non-ASCII letter becomes
// "bin".
std::string blob_extension(std::string_view file_name) {
    const auto extension = file_name_extension(file_name);
    if (!extension || !is_valid_utf8(*extension)) return "bin";
    const std::string lowered = ascii_lower(*extension);
    if (lowered.empty() || lowered.size() > 20) return "bin";  // never "<hash>.": the sync channel refuses it
    for (const char c : lowered) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "bin";
    }
    return lowered;
}

// The comparison is case-sensitive and expects the form blob_extension returns: "pdf" is found,
// while "PDF" or ".pdf" gets the general binary type.
std::string_view media_type_for_extension(std::string_view extension) {
    struct Type {
        std::string_view extension, media_type;
    };
    static constexpr Type types[] = {
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"gif", "image/gif"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"doc", "application/msword"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xls", "application/vnd.ms-excel"},
        {"txt", "text/plain"},
        {"md", "text/plain"},
        {"csv", "text/plain"},
        {"tsv", "text/plain"},
        {"log", "text/plain"},
        {"json", "application/json"},
        {"html", "text/html"},
        {"xml", "application/xml"},
        {"rtf", "application/rtf"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
    };
    for (const Type& type : types) {
        if (type.extension == extension) return type.media_type;
    }
    return "application/octet-stream";
}

Json get_material(Connection& connection, std::int64_t material_id) {
    auto rows = with_note_failures(query_json_rows(connection, fmt::format("{}WHERE m.id=?1", material_row_sql), {material_id}));
    if (rows.empty()) throw DbError::not_found("资料已移除");
    return std::move(rows.front());
}

std::vector<Json> query_materials(Connection& connection, std::optional<std::int64_t> expert_id) {
    return with_note_failures(query_json_rows(
        connection,
        fmt::format("{}WHERE ?1 IS NULL OR m.expert_id=?1 ORDER BY m.created_at DESC,m.id DESC", material_row_sql),
        {optional_param(expert_id)}));
}

// Only `blob_hash` is read from `material`. The stored file name goes through resolve_blob_path,
// so a name from the database meets the same checks as another.
fs::path material_blob_path(Connection& connection, const fs::path& attachments, const Json& material) {
    auto statement = connection.query("SELECT relative_path FROM material_blobs WHERE hash=?1", text_of(material, "blob_hash"));
    if (!statement.step()) throw DbError::no_row();
    return resolve_blob_path(attachments, statement.get_text(0));
}

void update_material_description(Connection& connection, std::int64_t id, std::int64_t expected_revision,
                                 std::string_view description) {
    // The test and the change are one statement, so no other edit can come between them. Raising
    // the revision makes older copies stale: after an edit at revision 4 the row is at 5, and a
    // second edit that still expects 4 changes no row. A removed material or one being read ends
    // in the same refusal.
    if (connection.execute("UPDATE kol_materials SET description=?1,revision=revision+1 WHERE id=?2 AND revision=?3 "
                           "AND status!='reading'",
                           trim_white_space(description), id, expected_revision) != 1) {
        throw Refusal("materials.changed", "资料已更新，请刷新");
    }
}

void delete_kol_material(Connection& connection, std::int64_t material_id, std::int64_t expected_revision) {
    // The write lock is taken before the revision is checked, so no other connection can change
    // the row between the check and the delete.
    WriteTransaction transaction = begin_immediate(connection);
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM kol_materials WHERE id=?1 AND revision=?2)", material_id,
                             expected_revision)
            .value_or(0) == 0) {
        throw Refusal("materials.changed_or_removed", "资料已更新或移除，请刷新");
    }
    mark_material_sources_deleted(connection, material_id);
    connection.execute("DELETE FROM kol_materials WHERE id=?1", material_id);
    commit_transaction(transaction);
}

void mark_material_sources_deleted(Connection& connection, std::int64_t material_id) {
    std::vector<std::string> ids;
    for (const Json& row : query_json_rows(connection, "SELECT id FROM material_segments WHERE material_id=?1", {material_id})) {
        // The source id is built from the segment's id, not the material's: segment 12 becomes
        // "kol_material:12".
        ids.push_back(fmt::format("kol_material:{}", row["id"].dump()));
    }
    mark_knowledge_sources_deleted(connection, ids);
}

// Takes no revision, unlike the single delete. The marking and the final DELETE are separate
// statements, and the caller's transaction is what makes them take effect together.
void remove_expert_materials(Connection& connection, std::int64_t expert_id) {
    for (const Json& row : query_json_rows(connection, "SELECT id FROM kol_materials WHERE expert_id=?1", {expert_id})) {
        mark_material_sources_deleted(connection, row["id"].get<std::int64_t>());
    }
    connection.execute("DELETE FROM kol_materials WHERE expert_id=?1", expert_id);
}

}  // namespace qalo
