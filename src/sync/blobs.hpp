#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;

inline constexpr std::uint64_t blob_size_limit = 2'147'483'648;  // 2 GiB, inclusive

// The 64-digit part of "<64 hex digits>.<1-20 ASCII letters or digits>", as spelled;
// SyncError(SYNC_BLOB_NAME) otherwise.
std::string parse_blob_name(std::string_view name);

struct BlobDigest {
    std::uint64_t size = 0;
    std::string sha256;  // lower case
};

// Digests of files already hashed, by path, valid while size, change time and inode
// stay; content-addressed files never change in place, so a later run only stats them.
class BlobDigestMemo {
public:
    BlobDigest hash(const std::filesystem::path& path);
    void remember(const std::filesystem::path& path, const BlobDigest& digest);

private:
    struct Entry {
        std::uint64_t size = 0;
        std::int64_t ctime_ns = 0;
        std::uint64_t inode = 0;
        std::string sha256;
    };
    std::map<std::string, Entry> entries_;
};

// Streams the file through SHA-256 in 64 KiB blocks. Refuses directories, links and
// files over the limit (SYNC_BLOB_UNSAFE); read failures are SYNC_BLOB_READ.
BlobDigest hash_blob_file(const std::filesystem::path& path);

// Makes `to` hold `from`'s content, proved equal to `expected`; true when it copied,
// false when `to` already held it. A different `to` is never replaced.
bool copy_blob_verified(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::string_view expected, BlobDigestMemo& memo);

// Every referenced local blob into `<generation folder>/blobs`; the number copied. A stored
// name that breaks the blob-name rule costs that material only: it goes into `skipped`.
std::uint64_t upload_blobs(Connection& connection, const std::filesystem::path& data_dir,
                           const std::filesystem::path& generation_folder, BlobDigestMemo& memo,
                           std::vector<std::string>* skipped = nullptr);

// The folder's copies of the blobs this database references, into the local store;
// the number copied. Files nobody references (another device's temporary copy, a cloud
// client's litter) are never read, and a referenced blob not in the folder yet waits
// for a later run.
std::uint64_t import_blobs(Connection& connection, const std::filesystem::path& data_dir,
                           const std::filesystem::path& generation_folder, BlobDigestMemo& memo);

}  // namespace qalo
