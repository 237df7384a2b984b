/*
 * Builds a ZIP archive by appending to one file through a memory buffer. Each entry goes out as a
 * local header with zero sizes, then its Deflate blocks in input order, and the header is patched
 * once the totals are known. Blocks are compressed on pool threads once an entry fills one, while
 * the calling thread does all the writing, so they may finish in any order yet land in sequence.
 * Each completed entry leaves a record in written_, from which finish() builds the central
 * directory, so finish() has to follow the last entry.
 */
#include "util/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/thread_pool.hpp"
#include "util/zip_reader.hpp"

namespace qalo {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kDeflateBlock = 128 * 1024;
constexpr std::size_t kDeflateWindow = 32 * 1024;
constexpr std::size_t kBufferLimit = 256 * 1024;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
// The high byte 3 marks a Unix host, which ZipEntry::unix_mode() tests before it reads the mode;
// the low byte 45 stands for ZIP version 4.5.
constexpr std::uint16_t kMadeByUnix = 3 << 8 | 45;

// Little-endian whatever the host's byte order. Only the low 16 bits of v are written; put32() of
// 0x04034b50 comes out as 50 4b 03 04.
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

// Deflate in blocks, a few at a time on the writer's threads: each block is primed with the
// 32 KiB of input before it and ends on a byte boundary (a sync flush), so the compressed
// blocks join into one stream, which an empty final block closes.
struct DeflateBlock {
    std::string input;       // the dictionary, then the block's own bytes
    std::size_t primed = 0;  // bytes of `input` that only serve as the dictionary
    std::string output;
    bool failed = false;
    std::mutex mutex;
    std::condition_variable done_signal;
    // Guarded by mutex. `failed` and `output` are written before it is set, so a thread that has
    // seen it true under the lock may read both.
    bool done = false;
};

// Keeps one zlib stream alive across blocks, so its state is reset rather than allocated anew for
// each.
class Deflater {
public:
    ~Deflater() {
        if (ready_) deflateEnd(&stream_);
    }

    // Compresses outside the lock and takes it only to publish. A zlib failure is stored in the
    // block, because the thread that must hear of it is the one waiting in take_front().
    void run(DeflateBlock& block, int level) {
        block.failed = !compress(block, level);
        std::lock_guard lock(block.mutex);
        block.done = true;
        block.done_signal.notify_one();
    }

private:
    bool compress(DeflateBlock& block, int level) {
        // deflateReset() keeps the level, so another level needs a new stream. ready_ drops at
        // once so that the destructor does not end the stream twice if deflateInit2() fails.
        if (ready_ && level_ != level) {
            deflateEnd(&stream_);
            ready_ = false;
        }
        if (!ready_) {
            stream_ = {};
            // Negative window bits give raw Deflate without the zlib header and trailer, the form
            // ZIP stores.
            if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
            ready_ = true;
            level_ = level;
        } else if (deflateReset(&stream_) != Z_OK) {
            return false;
        }
        // Lets matches reach back into the previous block although this one is compressed on its
        // own. It must come after the init or reset and before the first deflate().
        if (block.primed > 0 && deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(block.input.data()),
                                                     static_cast<uInt>(block.primed)) != Z_OK) {
            return false;
        }
        const std::size_t size = block.input.size() - block.primed;
        stream_.next_in = reinterpret_cast<Bytef*>(block.input.data() + block.primed);
        stream_.avail_in = static_cast<uInt>(size);
        block.output.resize(deflateBound(&stream_, static_cast<uLong>(size)) + 64);
        std::size_t produced = 0;
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(block.output.data() + produced);
            stream_.avail_out = static_cast<uInt>(block.output.size() - produced);
            if (deflate(&stream_, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return false;
            produced = block.output.size() - stream_.avail_out;
            // Space left over means the flush is complete. A full buffer may hide pending output,
            // so the call is repeated with twice the room.
            if (stream_.avail_out != 0) break;
            block.output.resize(block.output.size() * 2);
        }
        block.output.resize(produced);
        return true;
    }

    z_stream stream_{};
    bool ready_ = false;
    int level_ = 0;
};

void run_block(DeflateBlock& block, int level) {
    thread_local Deflater deflater;
    deflater.run(block, level);
}

std::size_t deflate_threads() {
    // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1.
    static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    return threads;
}

}  // namespace

// One entry being deflated: the local header goes out first with zero sizes, which
// end() patches once the sizes and the CRC-32 are known.
class ZipWriter::Entry {
public:
    Entry(ZipWriter& writer, std::string_view name) : writer_(writer) {
        if (name.empty() || name.size() > 0xFFFF) throw ZipError(fmt::format("ZIP 条目名称无效：{}", name));
        written_.name = std::string(name);
        written_.offset = writer.offset_;
        std::string header;
        put32(header, 0x04034b50);
        put16(header, 20);
        put16(header, 0);
        put16(header, 8);
        put16(header, writer.dos_time_);
        put16(header, writer.dos_date_);
        // CRC-32, compressed size and uncompressed size, at bytes 14, 18 and 22 of the header;
        // end() overwrites these twelve bytes.
        put32(header, 0);
        put32(header, 0);
        put32(header, 0);
        put16(header, static_cast<std::uint32_t>(name.size()));
        put16(header, 0);
        header += name;
        writer.put(header);
        next_ = std::make_shared<DeflateBlock>();
    }

    // Collects bytes in next_ and submits it as soon as it holds a full block. add() and
    // add_file() pass at most kChunk bytes at a time, so the length fits crc32()'s uInt.
    void write(std::string_view bytes) {
        written_.size += bytes.size();
        if (written_.size > kMax32) throw too_large();
        written_.crc = static_cast<std::uint32_t>(
            crc32(written_.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
        while (!bytes.empty()) {
            // The dictionary does not count towards the block: with 32768 bytes primed and 132768
            // held, room is 163840 - 132768 = 31072.
            const std::size_t room = next_->primed + kDeflateBlock - next_->input.size();
            const std::size_t take = std::min(room, bytes.size());
            next_->input.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (next_->input.size() - next_->primed == kDeflateBlock) submit();
        }
    }

    void end() {
        // False for an empty entry, or when write() has just submitted a full last block: next_
        // then holds nothing but its dictionary.
        if (next_->input.size() > next_->primed) {
            // A small entry, all in one block, is not worth a hand-over to the pool.
            if (in_flight_.empty()) {
                run_block(*next_, writer_.options_.level);
                in_flight_.push_back(std::move(next_));
            } else {
                submit();
            }
        }
        while (!in_flight_.empty()) take_front();
        // For an empty entry these two bytes are the whole stream, giving a compressed size of 2
        // and a size of 0.
        writer_.put(std::string_view("\x03\x00", 2));  // the empty final block
        written_.compressed += 2;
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

    // Hands next_ to the pool and starts its successor, primed with the tail of the block just
    // filled: after a full first block of 131072 bytes, keep is 32768.
    void submit() {
        std::shared_ptr<DeflateBlock> block = std::move(next_);
        next_ = std::make_shared<DeflateBlock>();
        const std::size_t keep = std::min(kDeflateWindow, block->input.size());
        next_->input.reserve(keep + kDeflateBlock);
        next_->input.assign(block->input, block->input.size() - keep, keep);
        next_->primed = keep;
        const int level = writer_.options_.level;
        if (!writer_.pool().post([block, level] { run_block(*block, level); })) {
            throw ZipError("zlib 压缩失败");
        }
        // Queue order is input order. Past twice the thread count the caller waits for the oldest
        // block, which bounds memory: with four threads, eight blocks stay queued.
        in_flight_.push_back(std::move(block));
        while (in_flight_.size() > 2 * deflate_threads()) take_front();
    }

    // Queued blocks own their data, so an entry given up on an error can go at once.
    void take_front() {
        const std::shared_ptr<DeflateBlock> block = std::move(in_flight_.front());
        in_flight_.pop_front();
        {
            std::unique_lock lock(block->mutex);
            block->done_signal.wait(lock, [&] { return block->done; });
        }
        if (block->failed) throw ZipError("zlib 压缩失败");
        writer_.put(block->output);
        written_.compressed += block->output.size();
    }

    ZipWriter& writer_;
    Written written_;
    std::shared_ptr<DeflateBlock> next_;
    std::deque<std::shared_ptr<DeflateBlock>> in_flight_;
};

// Created on first use, so an archive of small entries starts no threads.
ThreadPool& ZipWriter::pool() {
    if (!pool_) pool_ = std::make_unique<ThreadPool>(deflate_threads());
    return *pool_;
}

ZipWriter::ZipWriter(const std::filesystem::path& path, ZipWriteOptions options) : options_(options) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw write_error(errno);
    std::tm utc{};
    const std::time_t when = options.modified;
    ::gmtime_r(&when, &utc);
    if (utc.tm_year < 80) utc = std::tm{.tm_mday = 1, .tm_year = 80};  // DOS time begins in 1980
    // Seconds are kept in steps of two: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF. The date
    // counts years from 1980: 2024-05-17 gives 44 << 9 | 5 << 5 | 17 = 0x58B1.
    dos_time_ = static_cast<std::uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
    dos_date_ = static_cast<std::uint16_t>((utc.tm_year - 80) << 9 | (utc.tm_mon + 1) << 5 | utc.tm_mday);
    buffer_.reserve(kBufferLimit + kChunk);
}

// Writes neither the buffer nor the directory, so an archive is complete only after finish().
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

// Overwrites bytes already put, in the buffer or in the file. The sizes never straddle the two,
// since a header is put in one call and a flush empties the whole buffer.
void ZipWriter::patch(std::uint64_t offset, std::string_view bytes) {
    const std::uint64_t flushed = offset_ - buffer_.size();
    if (offset >= flushed) {
        buffer_.replace(static_cast<std::size_t>(offset - flushed), bytes.size(), bytes);
        return;
    }
    // pwrite() leaves the file position alone, so later flushes still append at the end.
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
        // 0xFFFFFFFF in the 32-bit field refers the reader to the ZIP64 extra field, so an offset
        // of exactly that value has to go there too.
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
        // Tag 2, length 2 and offset 8 make 12 bytes.
        put16(record, far ? 12 : 0);
        put16(record, 0);
        put16(record, 0);
        put16(record, 0);
        // The mode sits in the upper half, where unix_mode() looks for it: 0100600 becomes
        // 0x81800000.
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
    // The largest value of each field is the ZIP64 marker, so 65,534 entries still fit the plain
    // record and 65,535 do not.
    const bool zip64 = count >= 0xFFFF || directory_offset >= kMax32 || directory_size >= kMax32;
    std::string end;
    if (zip64) {
        const std::uint64_t record_offset = offset_;
        put32(end, 0x06064b50);
        // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(end, 44);
        put16(end, kMadeByUnix);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directory_size);
        put64(end, directory_offset);
        // The ZIP64 locator stands directly before the plain end record, where a reader coming
        // from the end of the file looks for it.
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
