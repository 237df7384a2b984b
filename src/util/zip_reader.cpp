/*
 * Opens a ZIP archive from a file or from memory, lists its entries and unpacks single ones under
 * size and ratio limits. Constructing a ZipReader loads the central directory into entries_ and
 * the index by_name_. After that find() picks an entry, open() checks its local header and locates
 * the data, and read() or read_to() move compressed chunks from the ZipSource through a Decoder
 * chosen by the method. Decoders hold the state of one stream, so read_to() makes a new one per
 * call and turns its DataError into a ZipError naming the entry.
 */
#include "util/zip_reader.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace qalo {

ZipError ZipError::unreadable(const std::string& reason) {
    ZipError error("无法读取 ZIP 压缩包：" + reason);
    error.reason_ = reason;
    return error;
}

class ZipSource {
public:
    virtual ~ZipSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly `count` bytes at `offset`, or ZipError.
    virtual void read_at(std::uint64_t offset, std::size_t count, unsigned char* out) const = 0;

    // The buffer is allocated before the read, so the caller must have bounded `count` by the
    // source's size.
    std::string read_string(std::uint64_t offset, std::size_t count) const {
        std::string bytes(count, '\0');
        read_at(offset, count, reinterpret_cast<unsigned char*>(bytes.data()));
        return bytes;
    }
};

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// 256 MiB. An xz stream can ask for a large dictionary; above this limit the decoder answers
// LZMA_MEMLIMIT_ERROR.
constexpr std::uint64_t kXzMemoryLimit = 256u << 20;
// Both chunk sizes must fit the 32-bit counters of zlib and bzip2, to which run() casts them.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kOutputChunk = 256 * 1024;

const char* const kNotZip = "不是 ZIP 压缩包：找不到中央目录结尾记录";
const char* const kBadDirectory = "ZIP 压缩包的中央目录已损坏";

// ZIP numbers are little-endian and may be unaligned; assembling them byte by byte depends on
// neither the host's order nor its alignment. The bytes 34 12 give 0x1234.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) { return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16; }
std::uint64_t u64(const unsigned char* p) { return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32; }
const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

ZipError io_error(int error) { return ZipError::unreadable(os_error_text(std::error_code(error, std::generic_category()))); }

class FileSource final : public ZipSource {
public:
    explicit FileSource(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            // Saved before close(), which may overwrite errno. The descriptor is closed here
            // because the destructor doesn't run for an object whose constructor throws.
            const int error = errno;
            if (fd_ >= 0) ::close(fd_);
            throw io_error(error);
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~FileSource() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, std::size_t count, unsigned char* out) const override {
        while (count > 0) {
            // pread() may return fewer bytes than asked, so the loop goes on at the advanced
            // offset. It leaves the descriptor's own position alone.
            const ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw io_error(errno);
            // End of file inside a range that was checked against the size taken at opening: the
            // file has shrunk since.
            if (n == 0) throw ZipError("ZIP 压缩包在读取时变短了");
            out += n;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

class MemorySource final : public ZipSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read_at(std::uint64_t offset, std::size_t count, unsigned char* out) const override {
        // Subtracting after the offset check avoids the overflow that offset + count could have.
        if (offset > bytes_.size() || count > bytes_.size() - offset) throw ZipError("ZIP 压缩包的数据不完整");
        std::copy_n(bytes_.data() + offset, count, out);
    }

private:
    std::string bytes_;
};

// A damaged compressed stream; the reader adds the entry's name.
struct DataError {
    std::string text;
};

// One object decodes one stream through repeated run() calls. A call that takes no input, gives no
// output and doesn't reach the end may return false; read_to() turns that into an error.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Decodes from `in` (advancing it) into `out`; true once the stream has ended.
    // `last` tells that no input follows what `in` holds.
    virtual bool run(const unsigned char*& in, std::size_t& in_left, bool last, unsigned char* out,
                     std::size_t out_size, std::size_t& produced) = 0;
};

class StoredDecoder final : public Decoder {
public:
    bool run(const unsigned char*& in, std::size_t& in_left, bool last, unsigned char* out, std::size_t out_size,
             std::size_t& produced) override {
        produced = std::min(in_left, out_size);
        std::copy_n(in, produced, out);
        in += produced;
        in_left -= produced;
        // Stored data has no end mark, so it ends where the input runs out. An empty entry
        // finishes on the first call with nothing produced.
        return last && in_left == 0;
    }
};

class InflateDecoder final : public Decoder {
public:
    InflateDecoder() {
        // Negative window bits select raw deflate, the form ZIP stores, without zlib's header and
        // checksum.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw DataError{"zlib 无法初始化"};
    }
    ~InflateDecoder() override { inflateEnd(&stream_); }
    bool run(const unsigned char*& in, std::size_t& in_left, bool, unsigned char* out, std::size_t out_size,
             std::size_t& produced) override {
        stream_.next_in = const_cast<unsigned char*>(in);
        stream_.avail_in = static_cast<uInt>(in_left);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(out_size);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        produced = out_size - stream_.avail_out;
        in += in_left - stream_.avail_in;
        // in_left must change after `in` has moved, since the move uses its old value: 1000 bytes
        // offered and 200 left over advance `in` by 800.
        in_left = stream_.avail_in;
        if (rc == Z_STREAM_END) return true;
        // Z_BUF_ERROR only says that this call could make no progress; whether that is fatal is
        // for read_to() to decide.
        if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
        throw DataError{stream_.msg != nullptr ? stream_.msg : fmt::format("zlib 错误 {}", rc)};
    }

private:
    z_stream stream_{};
};

class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder() {
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw DataError{"bzip2 无法初始化"};
    }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }
    bool run(const unsigned char*& in, std::size_t& in_left, bool, unsigned char* out, std::size_t out_size,
             std::size_t& produced) override {
        stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
        stream_.avail_in = static_cast<unsigned>(in_left);
        stream_.next_out = reinterpret_cast<char*>(out);
        stream_.avail_out = static_cast<unsigned>(out_size);
        const int rc = BZ2_bzDecompress(&stream_);
        produced = out_size - stream_.avail_out;
        in += in_left - stream_.avail_in;
        in_left = stream_.avail_in;
        if (rc == BZ_STREAM_END) return true;
        // bzip2 reports BZ_OK even when it has run out of input, so a cut-off stream shows only as
        // missing progress in read_to().
        if (rc == BZ_OK) return false;
        throw DataError{fmt::format("bzip2 错误 {}", rc)};
    }

private:
    bz_stream stream_{};
};

class ZstdDecoder final : public Decoder {
public:
    ZstdDecoder() : context_(ZSTD_createDCtx()) {
        if (context_ == nullptr) throw DataError{"zstd 无法初始化"};
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
    bool run(const unsigned char*& in, std::size_t& in_left, bool last, unsigned char* out, std::size_t out_size,
             std::size_t& produced) override {
        ZSTD_inBuffer input{in, in_left, 0};
        ZSTD_outBuffer output{out, out_size, 0};
        // Returns 0 only when a frame is fully decoded and flushed, so output still held back
        // keeps the caller's loop going.
        const std::size_t rc = ZSTD_decompressStream(context_, &output, &input);
        if (ZSTD_isError(rc)) throw DataError{ZSTD_getErrorName(rc)};
        produced = output.pos;
        in += input.pos;
        in_left -= input.pos;
        // A frame has ended; another may follow in the same entry.
        return rc == 0 && last && in_left == 0;
    }

private:
    ZSTD_DCtx* context_;
};

class XzDecoder final : public Decoder {
public:
    XzDecoder() {
        // With LZMA_CONCATENATED the decoder goes on to a following stream and reports the end
        // only under LZMA_FINISH, which is why run() needs `last`.
        if (lzma_stream_decoder(&stream_, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
            throw DataError{"xz 无法初始化"};
        }
    }
    ~XzDecoder() override { lzma_end(&stream_); }
    bool run(const unsigned char*& in, std::size_t& in_left, bool last, unsigned char* out, std::size_t out_size,
             std::size_t& produced) override {
        stream_.next_in = in;
        stream_.avail_in = in_left;
        stream_.next_out = out;
        stream_.avail_out = out_size;
        // After LZMA_FINISH the following calls must pass it too, with no new input added. `last`
        // keeps to that: once `remaining` is 0, read_to() never refills.
        const lzma_ret rc = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
        produced = out_size - stream_.avail_out;
        in += in_left - stream_.avail_in;
        in_left = stream_.avail_in;
        switch (rc) {
            case LZMA_STREAM_END: return true;
            case LZMA_OK:
            case LZMA_BUF_ERROR: return false;
            case LZMA_MEMLIMIT_ERROR: throw DataError{"xz 解压所需内存超过上限"};
            case LZMA_FORMAT_ERROR: throw DataError{"不是 xz 格式"};
            case LZMA_DATA_ERROR: throw DataError{"xz 数据错误"};
            case LZMA_OPTIONS_ERROR: throw DataError{"不支持的 xz 选项"};
            default: throw DataError{fmt::format("xz 错误 {}", static_cast<int>(rc))};
        }
    }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Must list the same methods as make_decoder(): open() refuses what is missing here, even if a
// decoder for it exists.
bool is_supported(std::uint16_t method) {
    for (const ZipMethod known :
         {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::zstd, ZipMethod::xz}) {
        if (method == static_cast<std::uint16_t>(known)) return true;
    }
    return false;
}

std::unique_ptr<Decoder> make_decoder(std::uint16_t method) {
    switch (static_cast<ZipMethod>(method)) {
        case ZipMethod::stored: return std::make_unique<StoredDecoder>();
        case ZipMethod::deflate: return std::make_unique<InflateDecoder>();
        case ZipMethod::bzip2: return std::make_unique<Bzip2Decoder>();
        case ZipMethod::zstd: return std::make_unique<ZstdDecoder>();
        case ZipMethod::xz: return std::make_unique<XzDecoder>();
    }
    throw DataError{"不支持的压缩方法"};
}

// Sizes up to ratio_free pass whatever their ratio, so small entries that compress very well
// aren't refused. Above that, a max_ratio of 100 lets 1000 compressed bytes grow to 100000. The
// product is taken in 128 bits because it could overflow 64.
bool passes_ratio(std::uint64_t size, std::uint64_t compressed, const ZipLimits& limits) {
    return size <= limits.ratio_free || size <= static_cast<unsigned __int128>(compressed) * limits.max_ratio;
}

// Replaces the fields the ZIP64 extra field stands in for (those saturated in the record).
void apply_zip64_extra(const unsigned char* extra, std::size_t length, ZipEntry& entry, bool need_size,
                       bool need_compressed, bool need_offset) {
    // An extra field is a 2-byte id, a 2-byte size and that many bytes of data; one that claims
    // more than is left ends the walk.
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t id = u16(extra + at);
        const std::size_t size = u16(extra + at + 2);
        at += 4;
        if (size > length - at) break;
        if (id == kZip64Extra) {
            const unsigned char* p = extra + at;
            std::size_t left = size;
            const auto take = [&](std::uint64_t& field) {
                if (left < 8) throw ZipError(kBadDirectory);
                field = u64(p);
                p += 8;
                left -= 8;
            };
            // The values carry no tags: only the saturated ones are present, in this fixed order.
            // If just the offset is saturated, the first 8 bytes are the offset, so reordering
            // these lines would mix the fields up.
            if (need_size) take(entry.uncompressed_size);
            if (need_compressed) take(entry.compressed_size);
            if (need_offset) take(entry.local_header_offset);
            return;
        }
        at += size;
    }
    // Without saturated fields a missing ZIP64 extra is normal; with one, 0xFFFFFFFF would
    // otherwise be taken as a real value.
    if (need_size || need_compressed || need_offset) throw ZipError(kBadDirectory);
}

}  // namespace

ZipReader::ZipReader(const std::filesystem::path& path) : ZipReader(std::make_unique<FileSource>(path)) {}

ZipReader ZipReader::from_bytes(std::string bytes) {
    return ZipReader(std::make_unique<MemorySource>(std::move(bytes)));
}

ZipReader::ZipReader(std::unique_ptr<ZipSource> source) : source_(std::move(source)) { load_directory(); }
// Defaulted below the definition of ZipSource, since destroying the owned source needs the
// complete type.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

void ZipReader::load_directory() {
    const std::uint64_t size = source_->size();
    if (size < kEndSize) throw ZipError(kNotZip);
    // The archive comment has a 16-bit length, so the end record starts within the last 22 + 65535
    // bytes.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 0xFFFF));
    const std::uint64_t tail_start = size - tail_size;
    const std::string tail = source_->read_string(tail_start, tail_size);
    const unsigned char* t = bytes_of(tail);
    std::size_t at = tail_size - kEndSize + 1;
    bool found = false;
    while (!found && at-- > 0) {
        // Searches backwards from the last place where a whole record fits: in a 100-byte file the
        // first offset tried is 78. The comment length must fit as well, which rules out signature
        // bytes followed by an impossible length.
        found = u32(t + at) == kEndOfDirectory && at + kEndSize + u16(t + at + 20) <= tail_size;
    }
    if (!found) throw ZipError(kNotZip);
    const unsigned char* end = t + at;
    const std::uint64_t end_offset = tail_start + at;

    std::uint32_t disk = u16(end + 4), directory_disk = u16(end + 6);
    std::uint64_t disk_count = u16(end + 8), count = u16(end + 10);
    std::uint64_t directory_size = u32(end + 12), directory_offset = u32(end + 16);
    std::uint64_t directory_end = end_offset;
    if (end_offset >= kLocatorSize) {
        const std::string locator = source_->read_string(end_offset - kLocatorSize, kLocatorSize);
        // The locator sits directly before the end record. Its presence is enough to take all the
        // values from the ZIP64 record, saturated or not.
        if (u32(bytes_of(locator)) == kZip64Locator) {
            const std::uint64_t record_offset = u64(bytes_of(locator) + 8);
            // The record must end before the locator starts; the first test keeps the subtraction
            // from wrapping.
            if (record_offset > end_offset - kLocatorSize ||
                end_offset - kLocatorSize - record_offset < kZip64EndSize) {
                throw ZipError("ZIP64 目录记录已损坏");
            }
            const std::string record = source_->read_string(record_offset, kZip64EndSize);
            const unsigned char* r = bytes_of(record);
            if (u32(r) != kZip64EndOfDirectory) throw ZipError("ZIP64 目录记录已损坏");
            disk = u32(r + 16);
            directory_disk = u32(r + 20);
            disk_count = u64(r + 24);
            count = u64(r + 32);
            directory_size = u64(r + 40);
            directory_offset = u64(r + 48);
            directory_end = record_offset;
        }
    }
    if (disk != 0 || directory_disk != 0 || disk_count != count) throw ZipError("不支持分卷 ZIP 压缩包");
    // Subtractions keep large 64-bit values from wrapping. The directory must fit into the file
    // before it is loaded into memory, and since an entry takes at least 46 bytes, a directory of
    // 460 bytes can hold at most 10, which bounds the reserve() below.
    if (directory_offset > directory_end || directory_size > directory_end - directory_offset ||
        count > directory_size / kCentralSize) {
        throw ZipError(kBadDirectory);
    }

    const std::string directory = source_->read_string(directory_offset, static_cast<std::size_t>(directory_size));
    const unsigned char* d = bytes_of(directory);
    std::size_t pos = 0;
    entries_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        // `pos` can't exceed directory.size(), because the lengths are checked before it advances,
        // so the subtraction doesn't wrap.
        if (directory.size() - pos < kCentralSize || u32(d + pos) != kCentralHeader) throw ZipError(kBadDirectory);
        const unsigned char* h = d + pos;
        const std::size_t name_length = u16(h + 28), extra_length = u16(h + 30), comment_length = u16(h + 32);
        if (directory.size() - pos - kCentralSize < name_length + extra_length + comment_length) {
            throw ZipError(kBadDirectory);
        }
        ZipEntry entry;
        entry.version_made_by = u16(h + 4);
        entry.flags = u16(h + 8);
        entry.method = u16(h + 10);
        entry.crc32 = u32(h + 16);
        entry.compressed_size = u32(h + 20);
        entry.uncompressed_size = u32(h + 24);
        entry.external_attributes = u32(h + 38);
        entry.local_header_offset = u32(h + 42);
        entry.name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_length);
        // 0xFFFFFFFF marks a value held in the ZIP64 extra field. The comparisons are evaluated
        // before the call overwrites the fields.
        apply_zip64_extra(h + kCentralSize + name_length, extra_length, entry, entry.uncompressed_size == 0xFFFFFFFF,
                          entry.compressed_size == 0xFFFFFFFF, entry.local_header_offset == 0xFFFFFFFF);
        // entries_.size() is this entry's index only until push_back(), and the name must be read
        // before the entry is moved away.
        by_name_.emplace(entry.name, entries_.size());
        entries_.push_back(std::move(entry));
        pos += kCentralSize + name_length + extra_length + comment_length;
    }
}

const ZipEntry* ZipReader::find(std::string_view name) const {
    const auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : &entries_[it->second];
}

ZipOpenEntry ZipReader::open(const ZipEntry& entry) const {
    const std::uint64_t size = source_->size();
    if (entry.local_header_offset > size || size - entry.local_header_offset < kLocalSize) {
        throw ZipError(fmt::format("ZIP 条目 {} 的本地文件头已损坏", entry.name));
    }
    unsigned char header[kLocalSize];
    source_->read_at(entry.local_header_offset, kLocalSize, header);
    if (u32(header) != kLocalHeader) throw ZipError(fmt::format("ZIP 条目 {} 的本地文件头已损坏", entry.name));
    // The local header has its own name and extra lengths, which may differ from the directory's,
    // so the start of the data is computed from these. The compressed size still comes from the
    // directory.
    const std::uint64_t data_offset = entry.local_header_offset + kLocalSize + u16(header + 26) + u16(header + 28);
    if (data_offset > size || size - data_offset < entry.compressed_size) {
        throw ZipError(fmt::format("ZIP 条目 {} 的数据超出了压缩包", entry.name));
    }
    if ((entry.flags & 0x0041) != 0) throw ZipError(fmt::format("ZIP 条目 {} 已加密，无法读取", entry.name));
    if (!is_supported(entry.method)) {
        throw ZipError(fmt::format("ZIP 条目 {} 使用了不支持的压缩方法 {}", entry.name, entry.method));
    }
    // The result points to `entry`, which must outlive it.
    return {&entry, data_offset};
}

std::string ZipReader::read(const ZipOpenEntry& opened, const ZipLimits& limits) const {
    std::string out;
    // Memory is reserved only for a declared size within the limit; read_to() refuses a larger one
    // before decoding.
    if (opened.entry->uncompressed_size <= limits.max_size) {
        out.reserve(static_cast<std::size_t>(opened.entry->uncompressed_size));
    }
    read_to(opened, limits, [&](std::string_view chunk) { out.append(chunk); });
    return out;
}

// The sink receives chunks before the final length and CRC checks, so they are provisional until
// read_to() returns. The views point into a buffer that the next chunk overwrites, so a sink that
// keeps data must copy it.
void ZipReader::read_to(const ZipOpenEntry& opened, const ZipLimits& limits,
                        const std::function<void(std::string_view)>& sink) const {
    const ZipEntry& entry = *opened.entry;
    const auto too_large = [&] {
        return ZipError(fmt::format("ZIP 条目 {} 解压后超过 {} 字节上限", entry.name, limits.max_size), true);
    };
    const auto ratio_passed = [&] {
        return ZipError(fmt::format("ZIP 条目 {} 的压缩比超过 {}:1 上限", entry.name, limits.max_ratio), true);
    };
    if (entry.uncompressed_size > limits.max_size) throw too_large();
    if (!passes_ratio(entry.uncompressed_size, entry.compressed_size, limits)) throw ratio_passed();

    std::uint64_t total = 0;
    try {
        const std::unique_ptr<Decoder> decoder = make_decoder(entry.method);
        std::vector<unsigned char> input(kChunk), output(kOutputChunk);
        std::uint64_t offset = opened.data_offset, remaining = entry.compressed_size;
        const unsigned char* in = input.data();
        std::size_t in_left = 0;
        uLong crc = crc32(0, nullptr, 0);
        for (bool done = false; !done;) {
            // Refills only once the decoder has taken everything, so leftover input is offered
            // again instead of being overwritten.
            if (in_left == 0 && remaining > 0) {
                in_left = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
                source_->read_at(offset, in_left, input.data());
                in = input.data();
                offset += in_left;
                remaining -= in_left;
            }
            const bool last = remaining == 0;
            const std::size_t in_before = in_left;
            std::size_t produced = 0;
            done = decoder->run(in, in_left, last, output.data(), output.size(), produced);
            // The declared sizes may lie: the bounds hold for what actually comes out.
            if (total + produced > limits.max_size) throw too_large();
            if (!passes_ratio(total + produced, entry.compressed_size, limits)) throw ratio_passed();
            total += produced;
            crc = crc32(crc, output.data(), static_cast<uInt>(produced));
            if (produced > 0) sink(std::string_view(reinterpret_cast<const char*>(output.data()), produced));
            // No input taken, no output given and no end: further calls would loop without
            // progress. If the input is used up the data was cut short, otherwise the decoder is
            // stuck on it.
            if (!done && produced == 0 && in_left == in_before) {
                throw DataError{last && in_left == 0 ? "数据不完整" : "数据无法解码"};
            }
        }
        if (total != entry.uncompressed_size) {
            throw ZipError(fmt::format("ZIP 条目 {} 的长度与目录记录不符", entry.name), true);
        }
        if (crc != entry.crc32) throw ZipError(fmt::format("ZIP 条目 {} 的 CRC-32 校验失败", entry.name), true);
    } catch (const DataError& error) {
        throw ZipError(fmt::format("ZIP 条目 {} 的压缩数据已损坏：{}", entry.name, error.text));
    }
}

}  // namespace qalo
