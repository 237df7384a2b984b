#include "util/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/zip_reader.hpp"

namespace qalo {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBufferLimit = 256 * 1024;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMadeByUnix = 3 << 8 | 45;

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8 & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

ZipError write_error(int error) { return ZipError("无法写入 ZIP 压缩包：" + os_error_text(error)); }

}  // namespace

// One entry being deflated: the local header goes out first with zero sizes, which
// end() patches once the sizes and the CRC-32 are known.
class ZipWriter::Entry {
public:
    Entry(ZipWriter& writer, std::string_view name) : writer_(writer) {
        if (name.empty() || name.size() > 0xFFFF) throw ZipError(fmt::format("ZIP 条目名称无效：{}", name));
        written_.name = std::string(name);
        written_.offset = writer.offset_;
        if (deflateInit2(&stream_, writer.options_.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw ZipError("zlib 无法初始化");
        }
        std::string header;
        put32(header, 0x04034b50);
        put16(header, 20);
        put16(header, 0);
        put16(header, 8);
        put16(header, writer.dos_time_);
        put16(header, writer.dos_date_);
        put32(header, 0);
        put32(header, 0);
        put32(header, 0);
        put16(header, static_cast<std::uint32_t>(name.size()));
        put16(header, 0);
        header += name;
        writer.put(header);
    }
    ~Entry() { deflateEnd(&stream_); }

    void write(std::string_view bytes) {
        written_.size += bytes.size();
        if (written_.size > kMax32) throw too_large();
        written_.crc = static_cast<std::uint32_t>(
            crc32(written_.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
        run(bytes, Z_NO_FLUSH);
    }

    void end() {
        run({}, Z_FINISH);
        written_.compressed = stream_.total_out;
        if (written_.compressed > kMax32) throw too_large();
        std::string sizes;
        put32(sizes, written_.crc);
        put32(sizes, static_cast<std::uint32_t>(written_.compressed));
        put32(sizes, static_cast<std::uint32_t>(written_.size));
        writer_.patch(written_.offset + 14, sizes);
        writer_.written_.push_back(std::move(written_));
    }

private:
    ZipError too_large() const {
        return ZipError(fmt::format("ZIP 条目 {} 超过 4,294,967,295 字节上限", written_.name));
    }

    void run(std::string_view bytes, int flush) {
        unsigned char out[kChunk];
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        int rc = Z_OK;
        do {
            stream_.next_out = out;
            stream_.avail_out = sizeof out;
            rc = deflate(&stream_, flush);
            if (rc == Z_STREAM_ERROR) throw ZipError("zlib 压缩失败");
            writer_.put(std::string_view(reinterpret_cast<const char*>(out), sizeof out - stream_.avail_out));
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }

    ZipWriter& writer_;
    z_stream stream_{};
    Written written_;
};

ZipWriter::ZipWriter(const std::filesystem::path& path, ZipWriteOptions options) : options_(options) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw write_error(errno);
    std::tm utc{};
    const std::time_t when = options.modified;
    ::gmtime_r(&when, &utc);
    if (utc.tm_year < 80) utc = std::tm{.tm_mday = 1, .tm_year = 80};  // DOS time begins in 1980
    dos_time_ = static_cast<std::uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
    dos_date_ = static_cast<std::uint16_t>((utc.tm_year - 80) << 9 | (utc.tm_mon + 1) << 5 | utc.tm_mday);
    buffer_.reserve(kBufferLimit + kChunk);
}

ZipWriter::~ZipWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void ZipWriter::put(std::string_view bytes) {
    buffer_.append(bytes);
    offset_ += bytes.size();
    if (buffer_.size() >= kBufferLimit) flush_buffer();
}

void ZipWriter::flush_buffer() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw write_error(errno);
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

void ZipWriter::patch(std::uint64_t offset, std::string_view bytes) {
    const std::uint64_t flushed = offset_ - buffer_.size();
    if (offset >= flushed) {
        buffer_.replace(static_cast<std::size_t>(offset - flushed), bytes.size(), bytes);
        return;
    }
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
        throw write_error(errno);
    }
}

void ZipWriter::add(std::string_view name, std::string_view bytes) {
    Entry entry(*this, name);
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) entry.write(bytes.substr(at, kChunk));
    entry.end();
}

void ZipWriter::add_file(std::string_view name, const std::filesystem::path& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ZipError(fmt::format("无法读取 {}：{}", source.string(), os_error_text(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Entry entry(*this, name);
    char chunk[kChunk];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ZipError(fmt::format("无法读取 {}：{}", source.string(), os_error_text(errno)));
        if (n == 0) break;
        entry.write(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    entry.end();
}

void ZipWriter::finish() {
    if (finished_) return;
    const std::uint64_t directory_offset = offset_;
    for (const Written& w : written_) {
        const bool far = w.offset >= kMax32;
        std::string record;
        put32(record, 0x02014b50);
        put16(record, kMadeByUnix);
        put16(record, far ? 45 : 20);
        put16(record, 0);
        put16(record, 8);
        put16(record, dos_time_);
        put16(record, dos_date_);
        put32(record, w.crc);
        put32(record, static_cast<std::uint32_t>(w.compressed));
        put32(record, static_cast<std::uint32_t>(w.size));
        put16(record, static_cast<std::uint32_t>(w.name.size()));
        put16(record, far ? 12 : 0);
        put16(record, 0);
        put16(record, 0);
        put16(record, 0);
        put32(record, options_.unix_mode << 16);
        put32(record, far ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.offset));
        record += w.name;
        if (far) {  // only the offset moves into the ZIP64 extra field
            put16(record, 0x0001);
            put16(record, 8);
            put64(record, w.offset);
        }
        put(record);
    }
    const std::uint64_t directory_size = offset_ - directory_offset;
    const std::uint64_t count = written_.size();
    const bool zip64 = count >= 0xFFFF || directory_offset >= kMax32 || directory_size >= kMax32;
    std::string end;
    if (zip64) {
        const std::uint64_t record_offset = offset_;
        put32(end, 0x06064b50);
        put64(end, 44);
        put16(end, kMadeByUnix);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directory_size);
        put64(end, directory_offset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, record_offset);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
    put16(end, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
    put32(end, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_size));
    put32(end, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
    put16(end, 0);
    put(end);
    flush_buffer();
    if (::fsync(fd_) != 0) throw write_error(errno);
    finished_ = true;
}

}  // namespace qalo
