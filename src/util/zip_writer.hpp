#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Writes a ZIP archive entry by entry, Deflate only, streaming each entry's bytes (deflated
// in blocks on up to four threads; the blocks form one ordinary Deflate stream). The
// end records take the ZIP64 form only when the entry count or an offset needs it; no
// entry carries ZIP64 sizes, so one entry is limited to 4,294,967,295 bytes.
// Failures throw ZipError (util/zip_reader.hpp).
namespace qalo {

class ThreadPool;

struct ZipWriteOptions {
    int level = 6;
    std::time_t modified = 0;         // written as a DOS date and time in UTC
    std::uint32_t unix_mode = 0100600;  // regular file, owner read and write
};

class ZipWriter {
public:
    // Creates or truncates the file.
    ZipWriter(const std::filesystem::path& path, ZipWriteOptions options);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter();

    void add(std::string_view name, std::string_view bytes);
    // Streams the file's contents in chunks.
    void add_file(std::string_view name, const std::filesystem::path& source);

    // Writes the central directory and the end records and flushes the file to disk.
    void finish();

private:
    struct Written {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    class Entry;
    ThreadPool& pool();
    void put(std::string_view bytes);
    void flush_buffer();
    void patch(std::uint64_t offset, std::string_view bytes);

    int fd_ = -1;
    ZipWriteOptions options_;
    std::uint16_t dos_time_ = 0, dos_date_ = 0;
    std::uint64_t offset_ = 0;  // bytes put so far, buffered ones included
    std::string buffer_;
    std::vector<Written> written_;
    bool finished_ = false;
    std::unique_ptr<ThreadPool> pool_;  // last: its workers finish before the rest goes
};

}  // namespace qalo
