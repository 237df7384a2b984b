/*
 * Builds a ZIP archive in memory as one string. Each entry appends its local header and data to
 * the output and its directory header to a second string; that directory follows the last entry,
 * and the end records close the archive. Overrides in an entry go into the headers unchecked,
 * which lets a test describe an archive that contradicts its own contents.
 */
#pragma once
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Writes ZIP archives for tests: every method the reader knows, ZIP64 records, and
// entries whose recorded fields lie.
namespace qalo::testing {

struct ZipFixtureEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;            // recorded instead of the true CRC-32
    std::optional<std::uint64_t> recorded_size;  // recorded instead of the true size
    std::optional<std::string> compressed;       // stored instead of compressing `data`
    std::optional<std::uint32_t> unix_mode;      // recorded as made on a Unix host
};

// Knows stored (0), deflate (8), bzip2 (12), zstd (93) and xz (95). For another method an entry
// must bring its own `compressed` bytes, as build_zip then does not call this.
inline std::string compress_for_zip(const std::string& data, std::uint16_t method) {
    switch (method) {
        case 0: return data;
        case 8: {
            z_stream z{};
            // Negative window bits give raw deflate without the zlib header and trailer, the form
            // ZIP stores.
            if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                throw std::runtime_error("deflate");
            }
            // With room for the worst case, a single deflate call with Z_FINISH reaches the end of
            // the stream.
            std::string out(deflateBound(&z, data.size()), '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = static_cast<uInt>(data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case 12: {
            // bzip2 asks for one percent plus 600 bytes of headroom: 1000 bytes of input get 1610.
            // The call then replaces `size` with the length actually written.
            unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
            std::string out(size, '\0');
            if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                         static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
                throw std::runtime_error("bzip2");
            }
            out.resize(size);
            return out;
        }
        case 93: {
            std::string out(ZSTD_compressBound(data.size()), '\0');
            const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
            if (ZSTD_isError(size)) throw std::runtime_error("zstd");
            out.resize(size);
            return out;
        }
        case 95: {
            std::string out(lzma_stream_buffer_bound(data.size()), '\0');
            // Here `size` is a write position that must start at 0 and ends as the encoded length;
            // the capacity is the last argument.
            std::size_t size = 0;
            if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                        data.size(), reinterpret_cast<uint8_t*>(out.data()), &size,
                                        out.size()) != LZMA_OK) {
                throw std::runtime_error("xz");
            }
            out.resize(size);
            return out;
        }
        default: throw std::runtime_error("no compressor for this method");
    }
}

namespace zip_detail {
// ZIP numbers are little-endian: 0x0102 is written as 02 01. The wider writers put their low half
// first for the same reason.
inline void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8 & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace zip_detail

// With `zip64`, every size and offset is recorded in ZIP64 extra fields and the
// directory is found through the ZIP64 end records.
inline std::string build_zip(const std::vector<ZipFixtureEntry>& entries, bool zip64 = false) {
    using namespace zip_detail;
    std::string out, directory;
    for (const ZipFixtureEntry& e : entries) {
        const std::string packed = e.compressed ? *e.compressed : compress_for_zip(e.data, e.method);
        const std::uint32_t crc =
            e.crc ? *e.crc
                  : static_cast<std::uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // Just the uncompressed size can be overridden; the packed size is the true length of the
        // stored bytes, so the next header stays where a reader expects it.
        const std::uint64_t size = e.recorded_size ? *e.recorded_size : e.data.size();
        const std::uint64_t offset = out.size();
        // All ones tells a reader to take the real value from the ZIP64 extra field.
        const std::uint32_t small_size = zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size);
        const std::uint32_t small_packed = zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(packed.size());

        put32(out, 0x04034b50);
        // The version needed to extract: 4.5 for ZIP64, otherwise 2.0.
        put16(out, zip64 ? 45 : 20);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0);
        put32(out, crc);
        put32(out, small_packed);
        put32(out, small_size);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        // 20 is the extra field's 4-byte header plus two 8-byte sizes; the length inside the
        // field, 16, leaves the header out.
        put16(out, zip64 ? 20 : 0);
        out += e.name;
        if (zip64) {
            put16(out, 0x0001);
            put16(out, 16);
            put64(out, size);
            put64(out, packed.size());
        }
        out += packed;

        put32(directory, 0x02014b50);
        // The high byte names the host system, 3 for Unix, which tells readers to look for a file
        // mode in the external attributes.
        put16(directory, (e.unix_mode ? 3u << 8 : 0u) | (zip64 ? 45u : 20u));
        put16(directory, zip64 ? 45 : 20);
        put16(directory, e.flags);
        put16(directory, e.method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, small_packed);
        put32(directory, small_size);
        put16(directory, static_cast<std::uint32_t>(e.name.size()));
        // 28 is the 4-byte header plus three 8-byte values, as the directory also records the
        // offset.
        put16(directory, zip64 ? 28 : 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        // The mode sits in the upper 16 bits: 0100644, which is 0x81A4, becomes 0x81A40000.
        put32(directory, e.unix_mode ? *e.unix_mode << 16 : 0);
        put32(directory, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        directory += e.name;
        if (zip64) {
            put16(directory, 0x0001);
            put16(directory, 24);
            put64(directory, size);
            put64(directory, packed.size());
            put64(directory, offset);
        }
    }
    // Taken before the directory is appended, while the output's length is still the directory's
    // start.
    const std::uint64_t directory_offset = out.size();
    out += directory;
    if (zip64) {
        const std::uint64_t record_offset = out.size();
        put32(out, 0x06064b50);
        // The record's length without its signature and this field: 2+2+4+4 bytes and four 8-byte
        // values make 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, directory.size());
        put64(out, directory_offset);
        // The locator directly before the end record leads a reader to the ZIP64 record by its
        // offset.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_offset);
        put32(out, 1);
    }
    // Written for ZIP64 too, since readers search for this record from the archive's end; its
    // all-ones fields send them on to the ZIP64 record.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
    put16(out, 0);
    return out;
}

}  // namespace qalo::testing
