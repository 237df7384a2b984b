#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The blob folder inside the attachments folder.
std::filesystem::path blob_dir(const std::filesystem::path& attachments);

// Refuses a symbolic link as the attachments folder or the blob folder.
void reject_linked_store_folders(const std::filesystem::path& attachments);

// A blob-store file name (1 to 100 bytes of letters, digits, "-" and ".", not starting
// with ".") as a path in the blob folder. The store's own folders and the file must
// not be symbolic links. Refusals are of type Refusal.
std::filesystem::path resolve_blob_path(const std::filesystem::path& attachments, std::string_view name);

// The one rule for a blob's stored name (`material_blobs.relative_path`), shared by every
// channel that opens, copies or archives a blob by it: 64 hexadecimal digits, ".", then 1 to
// 20 ASCII letters or digits. Nothing else (no folder, no "..", no prefix) names a blob.
bool is_blob_file_name(std::string_view name);

// The extension a blob of that source file name is stored under: lower-case letters
// and digits, at most 20 bytes, else "bin".
std::string blob_extension(std::string_view file_name);
std::string_view media_type_for_extension(std::string_view extension);

// The material with its blob's byte_size and media_type; NotFound "资料已移除".
Json get_material(Connection& connection, std::int64_t material_id);
std::vector<Json> query_materials(Connection& connection, std::optional<std::int64_t> expert_id);
std::filesystem::path material_blob_path(Connection& connection, const std::filesystem::path& attachments,
                                         const Json& material);

// The description change of a material that is not being read, guarded by revision.
void update_material_description(Connection& connection, std::int64_t id, std::int64_t expected_revision,
                                 std::string_view description);

// Removes one material in its own transaction when its revision still matches;
// its segments' sources are marked deleted first. Blob row and file stay.
void delete_kol_material(Connection& connection, std::int64_t material_id, std::int64_t expected_revision);
// Inside the caller's transaction.
void mark_material_sources_deleted(Connection& connection, std::int64_t material_id);
void remove_expert_materials(Connection& connection, std::int64_t expert_id);

}  // namespace qalo
