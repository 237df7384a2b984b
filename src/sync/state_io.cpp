/*
 * Reads sync files with a size cap and writes them in stages, turning file errors into SyncError
 * codes. A write goes from write_temp_file through make_durable to take_name; publish runs the
 * whole path, while callers with several files can start writeback on each before completing them.
 */
#include "sync/state_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "storage/paths.hpp"
#include "sync/formats.hpp"
#include "sync/state_files.hpp"
#include "sync/sync_error.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace fs = std::filesystem;

void check_path(const fs::path& path) {
    try {
        reject_reparse_points(path);
    } catch (const std::exception& refusal) {
        throw SyncError(sync_code::state_unsafe, refusal.what());
    }
}

std::string read_capped(const fs::path& path, std::uint64_t limit, std::string_view open_code,
                        std::string_view open_message) {
    // O_NOFOLLOW refuses a link only in the last component; links higher up are left to
    // check_path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw SyncError(open_code, open_message.empty() ? os_error_text(errno) : std::string(open_message));
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw SyncError(sync_code::state_read, os_error_text(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The last read can overshoot by most of a buffer, so the result is cut to limit + 1, which
    // still shows as too large.
    if (bytes.size() > limit + 1) bytes.resize(limit + 1);
    return bytes;
}

std::optional<std::vector<std::string>> listed_chunks(const fs::path& file) {
    // One less than the read buffer, so a single full read of 65536 bytes already shows that the
    // file goes on.
    constexpr std::uint64_t head = 65535;
    std::string bytes;
    try {
        bytes = read_capped(file, head, sync_code::state_read);
        const auto records = bytes.find("\"records\":");
        // The key with its quotes and colon takes 10 characters, so the value starts at +10 and
        // "[]" ends at +12.
        if (records == std::string::npos || records + 12 > bytes.size()) return std::nullopt;
        if (bytes.compare(records + 10, 2, "[]") != 0) return std::vector<std::string>{};
        // Only the head was read so far, and the chunk list may run past it, so the parser needs
        // the whole file.
        if (bytes.size() > head) bytes = read_capped(file, state_file_limit, sync_code::state_read);
    } catch (const SyncError&) {
        return std::nullopt;
    }
    try {
        return read_state_file(bytes).chunks;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The file step with its failure as the sync's own, under `code`.
template <typename Step>
void as_sync_step(std::string_view code, const Step& step) {
    try {
        // Only system errors are translated; other exceptions pass through unchanged.
        step();
    } catch (const std::system_error& failure) {
        throw SyncError(code, os_error_text(failure.code()));
    }
}

}  // namespace

TempFile write_temp_file(const fs::path& folder, const std::string& temp_name, const fs::path& target,
                         std::string_view bytes) {
    // Optional because the file is constructed inside the step, where a failing constructor is
    // translated as well.
    std::optional<TempFile> file;
    as_sync_step(sync_code::state_write, [&] {
        file.emplace(folder / temp_name, target, TempFile::Create::unnamed);
        file->write(bytes);
    });
    return std::move(*file);
}

void start_writeback(TempFile& file) {
    as_sync_step(sync_code::state_write, [&] { file.start_writeback(); });
}

void make_durable(TempFile& file) {
    as_sync_step(sync_code::state_write, [&] { file.make_durable(); });
}

void complete_file(TempFile& file, std::string_view rename_code) {
    make_durable(file);
    // Naming has its own code, so the caller can tell a failed rename from a failed write.
    as_sync_step(rename_code, [&] { file.take_name(); });
}

void publish(const fs::path& folder, const std::string& temp_name, const fs::path& target, std::string_view bytes,
             std::string_view rename_code) {
    TempFile file = write_temp_file(folder, temp_name, target, bytes);
    complete_file(file, rename_code);
}

std::vector<fs::path> list_state_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw SyncError(sync_code::directory_read, os_error_text(ec));
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (is_state_file_name(name)) files.push_back(entry.path());
    }
    // All paths share one folder, so the names decide: by padded sequence, then by hash for equal
    // sequences.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace qalo
