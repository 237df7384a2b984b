#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/coded_error.hpp"
#include "util/zip_reader.hpp"

namespace qalo {
class Connection;
}

// The backup archive: one ZIP of the database, the referenced material blobs and a
// manifest of their sizes and SHA-256 digests; and the checks that tie them together.
namespace qalo::backup {

// what() is the one text shown to the user; code and params name the condition for the
// page. A failure known only by its text carries that text as its reason.
class BackupError : public CodedError {
public:
    explicit BackupError(const CodedError& coded) : CodedError(coded) {}
    explicit BackupError(const std::string& text) : BackupError(Refusal("backup.failed", text, {{"detail", text}})) {}
};

// "备份操作失败：" and the underlying error's own text.
[[noreturn]] void fail_operation(std::string_view text);
// A ZIP archive that could not be read, in the words of fail_operation.
[[noreturn]] void fail_zip(const ZipError& error);

// The reparse-point refusal of the storage paths, as a BackupError.
void refuse_reparse_points(const std::filesystem::path& path);
// A new file with the bytes of `from`, flushed to disk; BackupError otherwise.
void copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to);

inline constexpr std::string_view database_entry = "qalo-desktop.db";
inline constexpr std::string_view manifest_entry = "manifest.json";
inline constexpr std::string_view blob_prefix = "attachments/blobs/";
inline constexpr std::string_view app_version = QALO_VERSION;
inline constexpr std::uint64_t max_manifest_bytes = 32u << 20;
inline constexpr std::size_t max_manifest_files = 100000;
inline constexpr std::uint64_t max_total_bytes = 100ull << 30;

struct Entry {
    std::string name;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct Manifest {
    std::uint32_t format = 1;
    std::string application = "QaloDesktop";
    std::string app_version{backup::app_version};
    std::int64_t schema = 0;
    std::int64_t created_at = 0;
    std::string owner;
    std::vector<Entry> files;
};

bool is_backup_entry_name(std::string_view name);
// Throws BackupError with the first rule's text that fails.
void validate_backup_manifest(const Manifest& manifest);

// Compact JSON in the record's key order.
std::string manifest_json(const Manifest& manifest);
// Strict: every key present, none repeated, none unknown. Throws BackupError("备份清单无法读取").
Manifest parse_manifest(std::string_view text);

struct FileDigest {
    std::uint64_t bytes = 0;
    std::string sha256;  // lower-case hex
};
FileDigest hash_backup_file(const std::filesystem::path& path);
// copy_file_synced, with the size and digest of the bytes as they were copied.
FileDigest copy_file_hashed(const std::filesystem::path& from, const std::filesystem::path& to);

std::int64_t read_schema_version(Connection& connection);

Manifest read_backup_manifest(const std::filesystem::path& archive);
// A proof is checked and removed at once: only the database is written (unflushed), every
// other entry is decompressed and hashed as it comes out.
enum class Extraction { kept, proof };
// Runs on the extracted database after its own verification, before any blob comes out.
using DatabaseCheck = std::function<void(const std::filesystem::path& database, const Manifest& manifest)>;
// Into a new directory (its parent must exist); a failure after creating it removes it.
// The database comes out first, its header checked as it streams.
void extract_backup_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                            Extraction use = Extraction::kept, const DatabaseCheck& check_database = {});
// The archived database's header as an extraction checks it, from its first 100 bytes alone:
// an archive of anything else is refused before it is copied or unpacked.
void check_archived_database_header(const std::filesystem::path& archive, const Manifest& manifest);
// `<directory>/qalo-desktop.db` against the manifest: schema, integrity, foreign keys, blobs.
void verify_backup_database(const std::filesystem::path& directory, const Manifest& manifest);

}  // namespace qalo::backup
