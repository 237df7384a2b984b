#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A small ZIP archive reader (ZIP64 included) for the methods stored, deflate, bzip2,
// zstd and xz. Entries are found through the central directory and read whole or
// streamed, with their size and compression ratio bounded and their CRC-32 checked.
namespace qalo {

// what() is the text shown to the user. `content` marks data that decoded but does not
// match what the directory records (length, CRC-32) or passed a size bound.
class ZipError : public std::runtime_error {
public:
    explicit ZipError(const std::string& text, bool content = false)
        : std::runtime_error(text), content_(content) {}
    // The archive file itself could not be read; `reason` is the system's words for why.
    static ZipError unreadable(const std::string& reason);
    bool content_mismatch() const { return content_; }
    // Empty unless the file itself could not be read.
    const std::string& unreadable_reason() const { return reason_; }

private:
    bool content_;
    std::string reason_;
};

enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93, xz = 95 };

// One central directory record.
struct ZipEntry {
    std::string name;  // the stored bytes, unconverted
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint16_t version_made_by = 0;
    std::uint32_t external_attributes = 0;

    bool is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    // The st_mode the entry records, when it was made on a Unix host.
    std::optional<std::uint32_t> unix_mode() const {
        if ((version_made_by >> 8) != 3) return std::nullopt;
        return external_attributes >> 16;
    }
};

// Bounds against archives that inflate far beyond their size. Both are checked while
// decompressing, not only against the sizes the archive declares.
struct ZipLimits {
    std::uint64_t max_size = 0;           // uncompressed bytes of one entry
    std::uint64_t max_ratio = 100;        // uncompressed : compressed
    std::uint64_t ratio_free = 1u << 20;  // entries up to this size are not held to the ratio
};

// An entry whose local header has been checked.
struct ZipOpenEntry {
    const ZipEntry* entry = nullptr;
    std::uint64_t data_offset = 0;
};

class ZipSource;

class ZipReader {
public:
    // Throws ZipError when the file cannot be read or is not a ZIP archive.
    explicit ZipReader(const std::filesystem::path& path);
    static ZipReader from_bytes(std::string bytes);
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // The entry of exactly this name (case-sensitive), or nullptr.
    const ZipEntry* find(std::string_view name) const;

    // Checks the local header, the method and the flags; ZipError when the entry cannot be read.
    ZipOpenEntry open(const ZipEntry& entry) const;

    // The uncompressed bytes; ZipError on damaged data, a CRC mismatch or a passed limit.
    std::string read(const ZipOpenEntry& entry, const ZipLimits& limits) const;
    std::string read(const ZipEntry& entry, const ZipLimits& limits) const { return read(open(entry), limits); }

    // The same checks, the bytes handed to `sink` chunk by chunk instead of held.
    void read_to(const ZipOpenEntry& entry, const ZipLimits& limits,
                 const std::function<void(std::string_view)>& sink) const;

private:
    explicit ZipReader(std::unique_ptr<ZipSource> source);
    void load_directory();

    std::unique_ptr<ZipSource> source_;
    std::vector<ZipEntry> entries_;
    std::unordered_map<std::string, std::size_t> by_name_;
};

}  // namespace qalo
