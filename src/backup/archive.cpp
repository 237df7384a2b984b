/*
 * Checks and unpacks backup archives, and supplies the copying, hashing and manifest text a backup
 * is made of. An archive is a ZIP with one database, the blob files its rows refer to, and a
 * manifest that lists the size and SHA-256 of each. On the way in, the manifest is parsed and
 * validated first, then compared with the ZIP's entries; only then is the database unpacked and
 * checked, and the blobs after it. The functions share no state beyond their arguments. Errors of
 * the system, the ZIP reader and the database are turned into BackupError by fail_operation and
 * fail_zip.
 */
#include "backup/archive.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/migrations.hpp"
#include "materials/material_rows.hpp"
#include "storage/paths.hpp"
#include "util/hash.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"
#include "util/user_message.hpp"
#include "util/zip_reader.hpp"

namespace qalo::backup {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
const char* const kIncompatible = "备份格式或数据库版本不兼容，请使用匹配的新版本应用";
const char* const kBadFile = "备份文件校验失败，当前数据未修改";
const char* const kBlobMismatch = "专家资料缺失或与数据库引用不一致";
const char* const kIntegrity = "备份数据库完整性检查失败";
const char* const kBadHeader = "备份数据库完整性检查失败：文件头不是本应用的数据库";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Closes the descriptor whatever happens.
struct Fd {
    // -1 means nothing to close. Code that needs the result of close() first swaps the number out
    // with std::exchange, so the destructor does not close it a second time.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// write() may take only part of the bytes, so the rest is offered again: 65536 bytes of which
// 40000 are taken leave 25536. A return of 0 sets no errno and is reported as EIO instead of being
// retried forever.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_operation(os_error_text(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so the connection must not be used by two
// threads at once.
Connection open_read_only(const std::filesystem::path& path) {
    try {
        Connection connection = Connection::open_raw(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        // An archived schema is outside input: its functions and views run nothing of ours.
        connection.execute_batch("PRAGMA trusted_schema=OFF");
        return connection;
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

}  // namespace

// Throws in every case, which is why functions with a result can call it as their last step. The
// text goes both into the message and, by itself, into the "detail" field.
void fail_operation(std::string_view text) {
    throw BackupError(Refusal("backup.operation_failed", fmt::format("备份操作失败：{}", text), {{"detail", std::string(text)}}));
}

// Two outcomes: without an unreadable reason the error becomes a plain failed operation; with one
// it gets its own code, and "detail" holds the user's sentence, or the raw reason when there is no
// such sentence.
void fail_zip(const ZipError& error) {
    const std::string& reason = error.unreadable_reason();
    if (reason.empty()) fail_operation(error.what());
    // The system's words stay in the text (and the log); the page gets the user's sentence.
    const std::string detail = user_facing_error(reason).value_or(reason);
    throw BackupError(
        Refusal("backup.archive_unreadable", fmt::format("备份操作失败：{}", error.what()), {{"detail", detail}}));
}

// Turns the path check's own error into BackupError, the type the rest of the backup code reports.
void refuse_reparse_points(const std::filesystem::path& path) {
    try {
        reject_reparse_points(path);
    } catch (const PathError& error) {
        throw BackupError(error.what());
    }
}

namespace {

// Both public copy functions end here. The target must not exist yet (O_EXCL) and is readable by
// its owner only. When a step fails, the partly written target stays on disk and the caller has to
// remove it.
void copy_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                 const std::function<void(std::string_view)>& seen) {
    const Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) fail_operation(os_error_text(errno));
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) fail_operation(os_error_text(errno));
    std::string chunk(kChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(in.fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_operation(os_error_text(errno));
        if (n == 0) break;
        const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
        // The observer gets the same bytes that are written next, so a digest covers the copy
        // without a second read of the source.
        if (seen) seen(bytes);
        write_all(out.fd, bytes);
    }
    // fsync comes before close because it needs the open descriptor; without it a late write error
    // could go unnoticed.
    if (::fsync(out.fd) != 0) fail_operation(os_error_text(errno));
    const int fd = std::exchange(out.fd, -1);
    // close() can still report a failed write, so its result counts here, unlike in the destructor
    // of Fd.
    if (::close(fd) != 0) fail_operation(os_error_text(errno));
}

}  // namespace

void copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to) { copy_synced(from, to, {}); }

FileDigest copy_file_hashed(const std::filesystem::path& from, const std::filesystem::path& to) {
    Sha256Stream hash;
    FileDigest digest;
    copy_synced(from, to, [&](std::string_view bytes) {
        hash.update(bytes);
        digest.bytes += bytes.size();
    });
    digest.sha256 = hash.hex();
    return digest;
}

// Extraction joins these names to the target directory, so validation lets through nothing but the
// database's fixed name and the blob prefix followed by a valid blob file name.
bool is_backup_entry_name(std::string_view name) {
    if (name == database_entry) return true;
    return name.starts_with(blob_prefix) && is_blob_file_name(name.substr(blob_prefix.size()));
}

// Checks the manifest by itself, without looking at the archive. The order matters for the user:
// an incompatible format or schema is reported before a fault in the list, since the rules for the
// list are those of this format.
void validate_backup_manifest(const Manifest& manifest) {
    // Newer than this program's newest migration: written by a later version.
    if (manifest.format != 1 || manifest.application != "QaloDesktop" || manifest.schema < 17 ||
        manifest.schema > builtin_migrations().back().version) {
        throw BackupError(kIncompatible);
    }
    if (manifest.files.empty() || manifest.files.size() > max_manifest_files || manifest.owner.size() > 100) {
        throw BackupError("备份清单无效");
    }
    // Holds views into the manifest's own names, which stay in place while this function runs.
    std::unordered_set<std::string_view> seen;
    std::uint64_t total = 0;
    bool has_database = false;
    for (const Entry& entry : manifest.files) {
        const bool hex_digest = entry.sha256.size() == 64 &&
                                std::all_of(entry.sha256.begin(), entry.sha256.end(), is_hex);
        if (!is_backup_entry_name(entry.name) || !seen.insert(entry.name).second || !hex_digest) {
            throw BackupError("备份包含重复、非法路径或校验值");
        }
        // Compares with the room left instead of adding first: a sum past the 64-bit limit would
        // wrap to a small number and pass the total check below.
        if (entry.bytes > std::numeric_limits<std::uint64_t>::max() - total) throw BackupError("备份大小无效");
        total += entry.bytes;
        has_database = has_database || entry.name == database_entry;
    }
    if (total > max_total_bytes || !has_database) throw BackupError("备份缺少数据库或超过 100 GB 恢复上限");
}

// The counterpart of parse_manifest: the key names here must stay the same as in kKeys and
// kEntryKeys there, or the program could not read its own backups.
std::string manifest_json(const Manifest& manifest) {
    Json files = Json::array();
    for (const Entry& entry : manifest.files) {
        files.push_back(Json{{"name", entry.name}, {"bytes", entry.bytes}, {"sha256", entry.sha256}});
    }
    const Json record{{"format", manifest.format},         {"application", manifest.application},
                      {"app_version", manifest.app_version}, {"schema", manifest.schema},
                      {"created_at", manifest.created_at},   {"owner", manifest.owner},
                      {"files", std::move(files)}};
    return record.dump();
}

Manifest parse_manifest(std::string_view text) {
    // The order is part of the logic: fields[0] to fields[6] and entry[0] to entry[2] below are
    // picked by position in these lists.
    static constexpr std::array<std::string_view, 7> kKeys{"format", "application", "app_version", "schema",
                                                           "created_at", "owner", "files"};
    static constexpr std::array<std::string_view, 3> kEntryKeys{"name", "bytes", "sha256"};
    // A negative number, a fraction, a text and a missing member are all refused. The maximum is
    // tested before the caller narrows the value, so a format of 4294967296 fails instead of
    // becoming 0.
    const auto unsigned_field = [](const Json* member, std::uint64_t max) {
        if (member == nullptr || !member->is_number_unsigned() || member->get<std::uint64_t>() > max) {
            throw JsonReadError("not an unsigned integer");
        }
        return member->get<std::uint64_t>();
    };
    // The JSON reader would skip a byte-order mark; the record has none.
    if (text.starts_with("\xEF\xBB\xBF")) throw BackupError("备份清单无法读取");
    try {
        // Repeated keys are refused, so the manifest cannot carry two values for one field.
        const JsonDocument document = read_outside_json(text, {.repeated_keys = RepeatedKeys::refuse});
        const RecordReader strict{&document, RecordMode::strict};
        const Json& root = document.root();
        if (!root.is_object()) throw JsonReadError("not an object");
        const auto fields = strict.fields(root, kKeys);
        Manifest manifest;
        manifest.format = static_cast<std::uint32_t>(unsigned_field(fields[0], 0xFFFFFFFF));
        manifest.application = json_text(fields[1], "application");
        manifest.app_version = json_text(fields[2], "app_version");
        manifest.schema = json_int64_field(fields[3], "schema");
        manifest.created_at = json_int64_field(fields[4], "created_at");
        manifest.owner = json_text(fields[5], "owner");
        for (const Json& item : json_array(fields[6], "files")) {
            if (!item.is_object()) throw JsonReadError("entry not an object");
            const auto entry = strict.fields(item, kEntryKeys);
            manifest.files.push_back({json_text(entry[0], "name"),
                                      unsigned_field(entry[1], std::numeric_limits<std::uint64_t>::max()),
                                      json_text(entry[2], "sha256")});
        }
        return manifest;
    } catch (const JsonReadError&) {
        throw BackupError("备份清单无法读取");
    } catch (const nlohmann::json::exception&) {
        throw BackupError("备份清单无法读取");
    }
}

// Size and digest come from the same read, so they describe the same bytes even if the file had
// another size when lstat looked at it.
FileDigest hash_backup_file(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link fails the regular-file test instead of
    // being hashed as its target.
    if (::lstat(path.c_str(), &st) != 0) fail_operation(fmt::format("{}：{}", path.string(), os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) throw BackupError("备份资源必须为普通文件");
    // O_NOFOLLOW repeats the link rule at the moment of opening, because the path may have changed
    // since lstat.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) fail_operation(fmt::format("{}：{}", path.string(), os_error_text(errno)));
    Sha256Stream hash;
    FileDigest digest;
    std::string chunk(kChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_operation(fmt::format("{}：{}", path.string(), os_error_text(errno)));
        if (n == 0) break;
        hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        digest.bytes += static_cast<std::uint64_t>(n);
    }
    digest.sha256 = hash.hex();
    return digest;
}

std::int64_t read_schema_version(Connection& connection) {
    try {
        // MAX over an empty table gives NULL rather than no row; that case is reported as an empty
        // table, not as version 0.
        const std::optional<std::int64_t> version = connection.query_int("SELECT MAX(version) FROM schema_migrations");
        if (!version) fail_operation("schema_migrations 为空");
        return *version;
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

// Returns a manifest that is valid by itself and agrees with the ZIP's directory in names and
// sizes. The contents are not hashed here; that is left to the extraction.
Manifest read_backup_manifest(const std::filesystem::path& archive) {
    try {
        const ZipReader zip(archive);
        const ZipEntry* entry = zip.find(manifest_entry);
        if (entry == nullptr) fail_operation("ZIP 压缩包中没有 manifest.json");
        // A type of its own, so that the stop passes the handler for ZipError and gets its own
        // message.
        struct TooLarge {};
        std::string text;
        try {
            // Counted as it comes out: the recorded size may lie.
            zip.read_to(zip.open(*entry), ZipLimits{std::numeric_limits<std::uint64_t>::max(),
                                                    std::numeric_limits<std::uint64_t>::max()},
                        [&](std::string_view chunk) {
                            // The subtraction cannot go below zero: text grows only by chunks that
                            // fitted, so it never exceeds the maximum.
                            if (chunk.size() > max_manifest_bytes - text.size()) throw TooLarge{};
                            text.append(chunk);
                        });
        } catch (const TooLarge&) {
            throw BackupError("备份清单过大");
        }
        Manifest manifest = parse_manifest(text);
        validate_backup_manifest(manifest);
        // The manifest does not list itself, hence the one extra: 3 listed files need 4 entries.
        // Together with the checks below (no duplicates, nothing unlisted) the equal count proves
        // that no listed file is absent.
        if (zip.entries().size() != manifest.files.size() + 1) throw BackupError("备份文件数量不一致");
        std::unordered_map<std::string_view, std::uint64_t> listed;
        for (const Entry& file : manifest.files) listed.emplace(file.name, file.bytes);
        std::unordered_set<std::string_view> seen;
        for (const ZipEntry& item : zip.entries()) {
            zip.open(item);
            const auto mode = item.unix_mode();
            // 0xF000 masks the file type out of the Unix mode and 0xA000 is a symbolic link. An
            // entry that carries no mode passes this part.
            if (!seen.insert(item.name).second || item.is_directory() || (mode && (*mode & 0xF000) == 0xA000)) {
                throw BackupError("备份含重复项或链接");
            }
            if (item.name == manifest_entry) continue;
            const auto it = listed.find(item.name);
            if (it == listed.end() || it->second != item.uncompressed_size) throw BackupError("备份包含未登记内容");
        }
        return manifest;
    } catch (const ZipError& error) {
        fail_zip(error);
    }
}

// Expects the database already unpacked in the directory. It compares rows with the manifest only
// and opens no blob file, so it can run before the blobs are written.
void verify_backup_database(const std::filesystem::path& directory, const Manifest& manifest) {
    Connection connection = open_read_only(directory / database_entry);
    try {
        if (read_schema_version(connection) != manifest.schema) throw BackupError("备份数据库版本与清单不一致");
        if (connection.query_text("PRAGMA integrity_check").value_or("") != "ok") throw BackupError(kIntegrity);
        {
            // Each row is one broken reference, so the first is enough to refuse. Column 1 is the
            // row's number, which is NULL for a table without rowids and then shown as "?". The
            // block ends the statement before the next query.
            Statement faults = connection.query("PRAGMA foreign_key_check");
            if (faults.step()) {
                // Name the row so the user can find it.
                throw BackupError(fmt::format("{}：{} 表第 {} 行的引用无效", kIntegrity, faults.get_text(0),
                                              faults.is_null(1) ? std::string("?") : faults.get_text(1)));
            }
        }
        std::unordered_map<std::string_view, const Entry*> by_name;
        for (const Entry& entry : manifest.files) by_name.emplace(entry.name, &entry);
        // Starts with the database, which no row refers to; otherwise the last loop would report
        // it as unreferenced.
        std::unordered_set<std::string> referenced{std::string(database_entry)};
        // The join keeps only blobs that a material uses. A blob row without a material need not
        // be in the archive, and its file counts as unreferenced if it is.
        Statement blobs = connection.query(
            "SELECT DISTINCT b.relative_path,b.byte_size,b.hash,"
            "typeof(b.relative_path)||','||typeof(b.byte_size)||','||typeof(b.hash) FROM material_blobs b "
            "JOIN kol_materials m ON m.blob_hash=b.hash");
        while (blobs.step()) {
            // SQLite columns can hold values of another type than declared, and reading them as
            // text or integer would convert them silently, so the stored types are tested first.
            if (blobs.get_text(3) != "text,integer,text") {
                fail_operation(fmt::format("material_blobs 的记录类型无效：{}", blobs.get_text(3)));
            }
            const std::string name = std::string(blob_prefix) + blobs.get_text(0);
            const std::int64_t size = blobs.get_int(1);
            // Must come before the cast below, where -1 would become a huge unsigned size.
            if (size < 0) fail_operation(fmt::format("{} 的大小为负数", name));
            const auto it = by_name.find(name);
            if (it == by_name.end() || it->second->bytes != static_cast<std::uint64_t>(size) ||
                it->second->sha256 != blobs.get_text(2)) {
                throw BackupError(fmt::format("{}：{}", kBlobMismatch, name));
            }
            referenced.insert(name);
        }
        // The reverse direction: the loop above proved that each used blob is listed, this one
        // that each listed file is used.
        for (const Entry& entry : manifest.files) {
            if (!referenced.contains(entry.name)) throw BackupError(fmt::format("备份包含未引用资料：{}", entry.name));
        }
    } catch (const DbError& error) {
        fail_operation(error.what());
    }
}

namespace {

// The listed entry's decompressed bytes, bounded by the listed size: a stream that
// inflates beyond it stops here.
void read_listed_entry(const ZipReader& zip, const Entry& file, const std::function<void(std::string_view)>& sink) {
    const ZipEntry* entry = zip.find(file.name);
    if (entry == nullptr) fail_operation(fmt::format("ZIP 压缩包中没有 {}", file.name));
    try {
        // The listed size is the limit for this one entry; the second limit is left open because
        // the manifest's total has already been checked.
        zip.read_to(zip.open(*entry), ZipLimits{file.bytes, std::numeric_limits<std::uint64_t>::max()}, sink);
    } catch (const ZipError& error) {
        // A content mismatch means a damaged backup and gets that message; other ZIP errors keep
        // their own reason.
        if (error.content_mismatch()) throw BackupError(kBadFile);
        fail_zip(error);
    }
}

// An entry decompressed exactly as an extraction would, its bytes hashed as they come out
// instead of written: the proof that a restore would get the listed content.
void prove_entry(const ZipReader& zip, const Entry& file) {
    Sha256Stream hash;
    std::uint64_t bytes = 0;
    read_listed_entry(zip, file, [&](std::string_view chunk) {
        hash.update(chunk);
        bytes += chunk.size();
    });
    // The size limit only stops a stream that is too long; one that is too short shows up here.
    if (bytes != file.bytes || hash.hex() != file.sha256) throw BackupError(kBadFile);
}

}  // namespace

namespace {

// SQLite stores its header numbers with the high byte first: 00 00 10 00 gives 4096.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The first 100 bytes of the listed database: a SQLite header whose page size divides the
// listed size and whose own page count, when current, gives exactly that size. Checked as
// the bytes come out, so that a listed gigabyte of anything else is never written.
void check_database_header(std::string_view header, std::uint64_t listed) {
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    // The length 16 is given because the magic text ends in a zero byte that belongs to it. The
    // size test comes first, and a failed match keeps the code below from reading header bytes
    // that may not be there.
    const bool magic = header.size() == 100 && header.substr(0, 16) == std::string_view("SQLite format 3\0", 16);
    const std::uint32_t raw_page = magic ? (std::uint32_t{p[16]} << 8 | p[17]) : 0;
    // The field has two bytes and cannot hold 65536, so the format writes that page size as 1.
    const std::uint64_t page = raw_page == 1 ? 65536 : raw_page;
    // A power of two has a single bit set, so 4096 & 4095 is 0 while 5000 & 4999 is not.
    const bool page_ok = page >= 512 && page <= 65536 && (page & (page - 1)) == 0;
    // The order protects the division: with a page size of 0, page_ok is false and listed % page
    // is never reached. Bytes 21 to 23 hold values that the SQLite format fixes at 64, 32 and 32.
    if (!magic || !page_ok || p[21] != 64 || p[22] != 32 || p[23] != 32 || listed % page != 0) {
        throw BackupError(kBadHeader);
    }
    const std::uint32_t pages = be32(p + 28);
    // The page count at offset 28 holds only if the change counter at 24 equals its copy at 92;
    // older writers leave it stale, and then it is not compared. With 4096-byte pages, a count of
    // 25 requires a listed size of 102400.
    if (pages != 0 && be32(p + 92) == be32(p + 24) && pages * page != listed) throw BackupError(kBadHeader);
}

ZipReader open_zip(const std::filesystem::path& archive) {
    try {
        return ZipReader(archive);
    } catch (const ZipError& error) {
        fail_zip(error);
    }
}

// Ends a read once the header is in.
struct HeaderTaken {};

// The database entry first, checked before anything else is written.
std::vector<const Entry*> extraction_order(const Manifest& manifest) {
    // The pointers refer into the manifest, which must outlive the result. Blobs keep their order:
    // blob A, database, blob B becomes database, blob A, blob B.
    std::vector<const Entry*> order;
    for (const Entry& file : manifest.files) {
        if (file.name == database_entry) order.insert(order.begin(), &file);
        else order.push_back(&file);
    }
    return order;
}

}  // namespace

// Decompresses only the start of the database entry and writes nothing, so an unsuitable archive
// can be refused before an extraction is begun.
void check_archived_database_header(const std::filesystem::path& archive, const Manifest& manifest) {
    const auto file = std::find_if(manifest.files.begin(), manifest.files.end(),
                                   [](const Entry& entry) { return entry.name == database_entry; });
    if (file == manifest.files.end()) throw BackupError(kBadHeader);
    const ZipReader zip = open_zip(archive);
    std::string header;
    try {
        read_listed_entry(zip, *file, [&](std::string_view chunk) {
            // Chunks can have any length, so the header is gathered across them: after 60 bytes,
            // at most 40 more are taken from the next.
            header.append(chunk.substr(0, 100 - header.size()));
            if (header.size() == 100) throw HeaderTaken{};
        });
    } catch (const HeaderTaken&) {
    }
    // An entry that ends before 100 bytes gets here without HeaderTaken and is refused for its
    // short header.
    check_database_header(header, file->bytes);
}

// Leaves either a complete result or no target directory. With Extraction::kept all files are
// written and flushed; with Extraction::proof only the database stays on disk, since SQLite has to
// open it, and the caller removes the directory after success.
void extract_backup_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                            Extraction use, const DatabaseCheck& check_database) {
    refuse_reparse_points(target);
    const Manifest manifest = read_backup_manifest(archive);
    // Stands before the try block on purpose: if the directory already exists, mkdir fails and the
    // clean-up below must not delete what it did not create.
    if (::mkdir(target.c_str(), 0700) != 0) {
        fail_operation(fmt::format("{}：{}", target.string(), os_error_text(errno)));
    }
    try {
        const ZipReader zip = open_zip(archive);
        for (const Entry* file : extraction_order(manifest)) {
            const bool database = file->name == database_entry;
            if (use == Extraction::proof && !database) {
                prove_entry(zip, *file);
                continue;
            }
            const std::filesystem::path path = target / file->name;
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) fail_operation(os_error_text(ec));
            Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
            if (out.fd < 0) fail_operation(fmt::format("{}：{}", path.string(), os_error_text(errno)));
            // Hashed as written: reading the file back would double the disk traffic.
            Sha256Stream hash;
            std::uint64_t bytes = 0;
            std::string header;
            read_listed_entry(zip, *file, [&](std::string_view chunk) {
                // Runs before write_all, so the chunk that completes the header is not written
                // when the header is wrong. Up to 99 bytes from earlier chunks may already be in
                // the file.
                if (database && header.size() < 100) {
                    header.append(chunk.substr(0, 100 - header.size()));
                    if (header.size() == 100) check_database_header(header, file->bytes);
                }
                hash.update(chunk);
                bytes += chunk.size();
                write_all(out.fd, chunk);
            });
            if (database && header.size() < 100) throw BackupError(kBadHeader);
            // The file must be closed and its digest proved before SQLite opens it below.
            const int fd = std::exchange(out.fd, -1);
            if (::close(fd) != 0) fail_operation(os_error_text(errno));
            if (bytes != file->bytes || hash.hex() != file->sha256) throw BackupError(kBadFile);
            if (database) {
                // The database decides whether the blobs are worth unpacking.
                verify_backup_database(target, manifest);
                // The caller's own check is optional and runs last, on a database that has passed
                // the checks above.
                if (check_database) check_database(target / database_entry, manifest);
            }
        }
        if (use == Extraction::kept) {
            // One flush of the volume for every file written.
            const Fd dir{::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
            if (dir.fd < 0 || ::syncfs(dir.fd) != 0) fail_operation(os_error_text(errno));
        }
    } catch (...) {
        // The removal's own error is dropped so that the caller gets the one that caused it.
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
        throw;
    }
}

}  // namespace qalo::backup
