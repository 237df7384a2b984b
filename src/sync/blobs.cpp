/*
 * Carries material files between the local attachment store and a generation folder of the sync
 * folder, with SHA-256 as the proof of content. Both directions take their list from the database
 * and derive source and target from a row's relative path. An absent target is written through a
 * temporary file that gets its name only once the digest passed; an existing one is hashed and
 * compared, not overwritten. The caller's BlobDigestMemo runs through these steps, so unchanged
 * files need not be read again.
 */
#include "sync/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "db/connection.hpp"
#include "materials/material_rows.hpp"
#include "storage/paths.hpp"
#include "sync/state_files.hpp"
#include "sync/sync_error.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 65536;
constexpr std::string_view kUnsafe = "资料文件类型或大小无法同步";


// Owns the descriptor. digest_stream takes it by reference, since a copy would close the same
// descriptor twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Metadata without following links; a regular file within the limit.
struct stat safe_file_stat(const fs::path& path) {
    struct stat info {};
    // lstat describes a link itself, so a link fails the regular-file test below even when it
    // leads to a regular file.
    if (::lstat(path.c_str(), &info) != 0) throw SyncError(sync_code::blob_read, os_error_text(errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > blob_size_limit) {
        throw_sync(sync_code::blob_unsafe, kUnsafe);
    }
    return info;
}

// A dangling link counts as present, because the link itself is looked at; any lstat failure
// counts as absent.
bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The change time, unlike the modification time, cannot be set back by an ordinary copying tool,
// so it reveals a rewrite that keeps the size.
std::int64_t ctime_ns(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

int open_safe_file(const fs::path& path) {
    safe_file_stat(path);
    // O_NOFOLLOW covers the moment since lstat: if the file has become a link meanwhile, open
    // fails. The caller must close the descriptor, here by putting it into Fd.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw SyncError(sync_code::blob_read, os_error_text(errno));
    return fd;
}

// Reads a safe file in 64 KiB blocks, feeding each to SHA-256 and to `sink`.
template <typename Sink>
BlobDigest digest_stream(const Fd& in, Sink&& sink) {
    Sha256Stream sha;
    BlobDigest digest;
    std::array<char, kBlock> buffer;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            // Interrupted by a signal before any byte was read, so the same read is simply
            // repeated.
            if (errno == EINTR) continue;
            throw SyncError(sync_code::blob_read, os_error_text(errno));
        }
        if (n == 0) break;
        digest.size += static_cast<std::uint64_t>(n);
        // Counted again while reading, because the file may have grown since its size was checked.
        // Exactly the limit still passes.
        if (digest.size > blob_size_limit) throw_sync(sync_code::blob_unsafe, kUnsafe);
        const std::string_view block(buffer.data(), static_cast<std::size_t>(n));
        sha.update(block);
        sink(block);
    }
    digest.sha256 = sha.hex();
    return digest;
}

// Copies `from` into `out`; the digest is that of the bytes written.
BlobDigest stream_copy(const fs::path& from, TempFile& out) {
    const Fd in{open_safe_file(from)};
    return digest_stream(in, [&](std::string_view block) {
        try {
            out.write(block);
        } catch (const std::system_error& failure) {
            // Translated inside the sink, so that a failed write is reported as blob_write while a
            // failed read keeps blob_read.
            throw SyncError(sync_code::blob_write, os_error_text(failure.code()));
        }
    });
}

struct BlobRow {
    std::string relative_path;
    std::string hash;
    std::int64_t byte_size = 0;
};

// A blob shared by several materials comes once, one no material refers to not at all. The rows
// are collected in full, so the query is finished before any file is copied.
std::vector<BlobRow> referenced_blobs(Connection& connection) {
    return sync_db(sync_code::db_read, [&] {
        std::vector<BlobRow> rows;
        Statement query = connection.query(
            "SELECT DISTINCT b.relative_path,b.hash,b.byte_size FROM material_blobs b JOIN kol_materials m ON "
            "m.blob_hash=b.hash");
        while (query.step()) rows.push_back({query.get_text(0), query.get_text(1), query.get_int(2)});
        return rows;
    });
}

bool same_hex_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A link anywhere on a path in the sync folder would carry a write (or a read) outside it:
// refused before anything is created, written or renamed there.
void refuse_links_on(const fs::path& path) {
    try {
        reject_reparse_points(path);
    } catch (const PathError& error) {
        throw SyncError(sync_code::blob_unsafe, error.what());
    }
}

}  // namespace

// The first 64 characters are the digest in hex, 256 bits at 4 bits each; callers hold it against
// the row or the content.
std::string parse_blob_name(std::string_view name) {
    if (!is_blob_file_name(name)) throw_sync(sync_code::blob_name, "资料文件名称无效");
    return std::string(name.substr(0, 64));
}

BlobDigest hash_blob_file(const fs::path& path) {
    const Fd in{open_safe_file(path)};
    return digest_stream(in, [](std::string_view) {});
}

// Type and size limit are checked even on a hit. The stored digest is reused only while size,
// change time and inode all agree; otherwise the file is read and the entry replaced.
BlobDigest BlobDigestMemo::hash(const fs::path& path) {
    const struct stat info = safe_file_stat(path);
    const auto found = entries_.find(path.string());
    if (found != entries_.end() && found->second.size == static_cast<std::uint64_t>(info.st_size) &&
        found->second.ctime_ns == ctime_ns(info) && found->second.inode == info.st_ino) {
        return {found->second.size, found->second.sha256};
    }
    BlobDigest digest = hash_blob_file(path);
    remember(path, digest);
    return digest;
}

void BlobDigestMemo::remember(const fs::path& path, const BlobDigest& digest) {
    struct stat info {};
    // If the file is gone or has another size than the digest covers, nothing is recorded, and the
    // next hash() decides by what it finds then.
    if (::lstat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != digest.size) return;
    entries_[path.string()] = {digest.size, ctime_ns(info), static_cast<std::uint64_t>(info.st_ino), digest.sha256};
}

namespace {

// Copies `from` to the absent `to` through a temporary file; `check` sees the digest of
// the bytes copied and throws to refuse them before the rename.
template <typename Check>
BlobDigest copy_through_temp(const fs::path& from, const fs::path& to, BlobDigestMemo& memo, Check&& check) {
    if (!to.has_parent_path()) throw_sync(sync_code::blob_path, "资料同步路径无效");
    const fs::path parent = to.parent_path();
    std::error_code ec;
    // The temporary file is made in the target's own folder, which must therefore exist first.
    fs::create_directories(parent, ec);
    if (ec) throw SyncError(sync_code::blob_write, os_error_text(ec));
    try {
        // Unnamed until whole: a drive client never meets the copy half made.
        TempFile temp(parent / (".blob-" + new_uuid_v4() + ".part"), to, TempFile::Create::unnamed);
        // The digest is taken of the very bytes written to the temporary file.
        const BlobDigest digest = stream_copy(from, temp);
        // Must stay ahead of take_name: a throw here leaves before the content can appear under
        // its final name.
        check(digest);
        temp.take_name();
        // Follows take_name because remember looks up `to` itself and stores the change time it
        // has from then on.
        memo.remember(to, digest);
        return digest;
    } catch (const std::system_error& failure) {
        throw SyncError(sync_code::blob_write, os_error_text(failure.code()));
    }
}

// An exact comparison, so `expected` must be in the letter case that Sha256Stream::hex produces.
void check_copied(const BlobDigest& digest, std::string_view expected) {
    if (digest.sha256 != expected) throw_sync(sync_code::blob_integrity, "资料传输校验失败");
}

}  // namespace

// True only when a new file was made. An existing target with the expected content gives false
// without `from` being read; other content throws.
bool copy_blob_verified(const fs::path& from, const fs::path& to, std::string_view expected, BlobDigestMemo& memo) {
    if (exists_no_follow(to)) {
        if (memo.hash(to).sha256 != expected) throw_sync(sync_code::blob_collision, "同名资料的内容校验不一致");
        return false;
    }
    copy_through_temp(from, to, memo, [&](const BlobDigest& digest) { check_copied(digest, expected); });
    return true;
}

// Returns the number of files newly written. A throw part way leaves earlier copies in place, and
// a repeated run finds and compares them.
std::uint64_t upload_blobs(Connection& connection, const fs::path& data_dir, const fs::path& generation_folder,
                           BlobDigestMemo& memo, std::vector<std::string>* skipped) {
    std::uint64_t copied = 0;
    for (const BlobRow& row : referenced_blobs(connection)) {
        // A foreign name is passed over and reported if the caller gave a list, whereas a hash
        // that contradicts a valid name below stops the whole upload.
        if (!is_blob_file_name(row.relative_path)) {
            if (skipped) skipped->push_back(row.relative_path);
            continue;
        }
        const std::string digits = parse_blob_name(row.relative_path);
        if (row.hash.size() != 64 || !same_hex_ignoring_case(row.hash, digits)) {
            throw_sync(sync_code::blob_index, "资料索引与文件名不一致");
        }
        const fs::path local = data_dir / "attachments" / "blobs" / row.relative_path;
        const fs::path target = generation_folder / "blobs" / row.relative_path;
        refuse_links_on(target);
        const auto check_index = [&](const BlobDigest& digest) {
            if (digest.size != static_cast<std::uint64_t>(row.byte_size) || digest.sha256 != row.hash) {
                throw_sync(sync_code::blob_index, "资料索引与文件内容不一致");
            }
        };
        if (exists_no_follow(target)) {
            // The local file is proved against its row even though the target is there already, so
            // a damaged original does not go unnoticed.
            check_index(memo.hash(local));
            copy_blob_verified(local, target, row.hash, memo);
            continue;
        }
        // Below the sync root only: one that vanished is not made again.
        create_below_sync_root(generation_folder.parent_path().parent_path(), target.parent_path());
        // One read serves both proofs: the bytes copied are the local file's content.
        const BlobDigest digest = copy_through_temp(local, target, memo, [&](const BlobDigest& written) {
            check_index(written);
            check_copied(written, row.hash);
        });
        // The bytes copied were the local file's, so their digest serves for it too and spares the
        // next run a read.
        memo.remember(local, digest);
        ++copied;
    }
    return copied;
}

std::uint64_t import_blobs(Connection& connection, const fs::path& data_dir, const fs::path& generation_folder,
                           BlobDigestMemo& memo) {
    const fs::path folder = generation_folder / "blobs";
    // A generation without a blobs folder has nothing to import and is no error.
    if (!exists_no_follow(folder)) return 0;
    refuse_links_on(folder);
    try {
        // The copies are written into the local store, so its folders are checked for links as
        // well as those of the sync folder.
        reject_linked_store_folders(data_dir / "attachments");
    } catch (const std::exception& error) {
        throw SyncError(sync_code::blob_unsafe, error.what());
    }
    std::uint64_t copied = 0;
    for (const BlobRow& row : referenced_blobs(connection)) {
        std::string digits;
        try {
            digits = parse_blob_name(row.relative_path);
        } catch (const SyncError&) {
            continue;  // not a name this channel could ever have written
        }
        const fs::path local = data_dir / "attachments" / "blobs" / row.relative_path;
        const fs::path source = folder / row.relative_path;
        // A row whose file is not in this generation is left as it is, not treated as a failure.
        if (!exists_no_follow(source)) continue;
        refuse_links_on(source);
        // An existing local file is hashed too: the copy below refuses other content.
        const BlobDigest digest = memo.hash(source);
        // The content is held against the digest in its name; the row's hash and byte_size are not
        // consulted on import.
        if (!same_hex_ignoring_case(digest.sha256, digits)) {
            throw_sync(sync_code::blob_integrity, "同步文件夹中的资料校验失败");
        }
        // The copy computes its digest afresh from the bytes it writes, so a source changed since
        // the check above is refused. A file already present locally is not counted.
        if (copy_blob_verified(source, local, digits, memo)) ++copied;
    }
    return copied;
}

}  // namespace qalo
