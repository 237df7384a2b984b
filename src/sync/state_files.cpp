#include "sync/state_files.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "db/background_checkpoints.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "storage/paths.hpp"
#include "sync/fold.hpp"
#include "sync/record_spool.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
#include "util/hash.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_any_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

void check_path(const fs::path& path) {
    try {
        reject_reparse_points(path);
    } catch (const std::exception& refusal) {
        throw SyncError(sync_code::state_unsafe, refusal.what());
    }
}

// Reads at most `limit` + 1 bytes; the caller tells "too large" by the size.
std::string read_capped(const fs::path& path, std::uint64_t limit, std::string_view open_code,
                        std::string_view open_message = {}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw SyncError(open_code, open_message.empty() ? os_error_text(errno) : std::string(open_message));
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw SyncError(sync_code::state_read, os_error_text(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > limit + 1) bytes.resize(limit + 1);
    return bytes;
}

// A file written whole under a temporary name, not yet durable or visible.
struct WrittenFile {
    int fd = -1;
    fs::path temp, target;
    bool durable = false;
};

WrittenFile write_temp_file(const fs::path& folder, const std::string& temp_name, const fs::path& target,
                            std::string_view bytes) {
    WrittenFile file{-1, folder / temp_name, target, false};
    file.fd = ::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (file.fd < 0) throw SyncError(sync_code::state_write, os_error_text(errno));
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(file.fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(file.fd);
            throw SyncError(sync_code::state_write, os_error_text(error));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return file;
}

void make_durable(WrittenFile& file) {
    if (file.durable) return;
    const int fd = file.fd >= 0 ? std::exchange(file.fd, -1) : ::open(file.temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw SyncError(sync_code::state_write, os_error_text(errno));
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw SyncError(sync_code::state_write, os_error_text(error));
    }
    if (::close(fd) != 0) throw SyncError(sync_code::state_write, os_error_text(errno));
    file.durable = true;
}

// Durable first, then under its name: a reader never meets a file cut short.
void complete_file(WrittenFile& file, std::string_view rename_code) {
    make_durable(file);
    std::error_code ec;
    fs::rename(file.temp, file.target, ec);
    if (ec) throw SyncError(rename_code, os_error_text(ec));
}

// Writes the bytes under a temporary name in the folder and renames them into place.
void publish(const fs::path& folder, const std::string& temp_name, const fs::path& target, std::string_view bytes,
             std::string_view rename_code) {
    WrittenFile file = write_temp_file(folder, temp_name, target, bytes);
    complete_file(file, rename_code);
}

// Chunk files never change, so one of the name holds the same bytes.
bool chunk_exists(const fs::path& chunks_folder, std::string_view name) {
    struct stat info {};
    return ::lstat((chunks_folder / (std::string(name) + ".json")).c_str(), &info) == 0;
}

void create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw SyncError(sync_code::directory_write, os_error_text(ec));
}

// Own state files, oldest first.
std::vector<fs::path> list_state_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw SyncError(sync_code::directory_read, os_error_text(ec));
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (is_state_file_name(name)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Size, inode, modification and change time of the file and of each chunk in turn; none when
// one is missing or not a regular file. The change time moves with every write, even one that
// puts the modification time back.
std::optional<std::string> fingerprint_of(const fs::path& file, const std::vector<std::string>& chunks) {
    std::string out;
    const auto add = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
        out += fmt::format("{}:{}:{}.{}:{}.{};", info.st_size, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                           info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
        return true;
    };
    if (!add(file)) return std::nullopt;
    for (const auto& chunk : chunks) {
        if (!add(file.parent_path() / "chunks" / (chunk + ".json"))) return std::nullopt;
    }
    return out;
}

std::int64_t schema_version(Connection& connection) {
    return sync_db(sync_code::db_read, [&] { return connection.query_int("PRAGMA schema_version").value_or(0); });
}

constexpr std::string_view export_mark_setting = "sync_export_mark";

// What the chunks of a state are named; the chunk rules depend only on the records' lengths
// and order.
struct ChunkPlan {
    std::vector<std::string> names;
    bool too_large = false;  // a record no chunk may hold: the names stop before it
};

// Hands items to one helper thread, at most `waiting` of them ahead of it; without a thread to
// spare each is worked where it is added. After the first failure the rest is only drained:
// finish() returns it once every item handed over is through. Worked items come back to be
// destroyed where they were made: freed on the helper, both threads would queue for the
// allocator's lock.
template <typename Item>
class HelperQueue {
public:
    HelperQueue(std::size_t waiting, std::function<void(Item&)> work) : waiting_most_(waiting), work_(std::move(work)) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    HelperQueue(const HelperQueue&) = delete;
    HelperQueue& operator=(const HelperQueue&) = delete;
    ~HelperQueue() { close(); }

    void add(Item&& item) {
        if (!worker_.joinable()) {
            work(item);
            return;
        }
        std::deque<Item> worked;
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return waiting_.size() < waiting_most_; });
            waiting_.push_back(std::move(item));
            worked.swap(worked_);
        }
        ready_.notify_one();
    }
    std::exception_ptr finish() {
        close();
        return failure_;
    }

private:
    void work(Item& item) {
        if (failure_) return;
        try {
            work_(item);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    void close() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_one();
        worker_.join();
        worked_.clear();
        malloc_trim(0);  // what the helper freed goes back to the system
    }
    void run() {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !waiting_.empty() || closing_; });
                if (waiting_.empty()) return;
                item = std::move(waiting_.front());
                waiting_.pop_front();
            }
            room_.notify_one();
            work(item);
            std::lock_guard lock(mutex_);
            worked_.push_back(std::move(item));
        }
    }

    const std::size_t waiting_most_;
    const std::function<void(Item&)> work_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Item> waiting_, worked_;
    bool closing_ = false;
    std::exception_ptr failure_;  // written by the worker, read once it has been joined
    std::thread worker_;
};

// Builds each folded row's record and writes it to the spool on a helper thread, while the
// fold goes on versioning rows; rows are handed over a batch at a time.
class SpoolWriter {
public:
    explicit SpoolWriter(RecordSpool& spool)
        : spool_(spool), queue_(4, [this](std::vector<FoldedRow>& rows) { write(rows); }) {}

    void add(FoldedRow&& row) {
        batch_.push_back(std::move(row));
        if (batch_.size() >= batch_rows) hand_over();
    }
    std::exception_ptr finish() {
        hand_over();
        return queue_.finish();
    }

private:
    static constexpr std::size_t batch_rows = 256;

    void write(std::vector<FoldedRow>& rows) {
        for (FoldedRow& row : rows) {
            if (row.unreadable_refs) std::rethrow_exception(row.unreadable_refs);
            spool_.know_uid(row.spec->table, row.key, row.uid);
            spool_.add_head(*row.spec, row.key,
                            record_head(row.spec->table, row.key, row.uid, row.row_text, false, row.fields_text),
                            std::move(row.refs));
        }
        // Their texts were made on the fold's helpers: freed here, the fold's own thread, which
        // runs the statements, stays out of the allocator.
        rows = {};
    }
    void hand_over() {
        if (batch_.empty()) return;
        queue_.add(std::move(batch_));
        batch_ = {};
    }

    RecordSpool& spool_;
    std::vector<FoldedRow> batch_;
    HelperQueue<std::vector<FoldedRow>> queue_;
};

// One chunk as a reader thread left it: its size, whether its bytes match its name, and its
// records when they were asked for.
struct ReadChunk {
    std::uint64_t size = 0;
    bool integral = false;
    bool parsed = false;
    std::vector<RecordState> records;
};

// Reads, checks and parses a state's chunks on two helper threads, a chunk or two ahead of
// the one being taken, so reading overlaps with what the caller does with the records. Each
// is handed over in its order, and a failure surfaces where its chunk comes. The records go
// back to the thread that made them to be freed there: freed by the caller, their memory
// would stay with that thread's allocator while it took more for the next chunk.
class ChunkReader {
public:
    using Read = std::function<ReadChunk(const std::string&)>;
    ChunkReader(const std::vector<std::string>& chunks, Read read)
        : chunks_(chunks), read_(std::move(read)), slots_(chunks.size()) {
        try {
            // A state of one chunk has no second chunk to read ahead.
            for (std::size_t t = 0; t < std::min(thread_count, chunks.size()); ++t) {
                threads_.emplace_back([this, t] { run(t); });
            }
        } catch (const std::system_error&) {
            stop();  // no thread to spare: each chunk is read when it is asked for
        }
    }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;
    ~ChunkReader() { stop(); }

    ReadChunk take(std::size_t i) {
        if (threads_.empty()) return read_(chunks_[i]);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slots_[i].ready; });
        Slot slot = std::move(slots_[i]);
        taken_ = i + 1;
        lock.unlock();
        changed_.notify_all();
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(slot.chunk);
    }
    // What is left of chunk i's records once the caller is done with them.
    void spent(std::size_t i, std::vector<RecordState>&& records) {
        if (threads_.empty()) return;
        std::lock_guard lock(mutex_);
        spent_[i % thread_count].push_back(std::move(records));
    }

private:
    static constexpr std::size_t thread_count = 2;
    static constexpr std::size_t ahead = 2;  // chunks read beyond the one the caller waits for
    struct Slot {
        bool ready = false;
        ReadChunk chunk;
        std::exception_ptr error;
    };

    void run(std::size_t t) {
        // Thread t reads chunks t, t + 2, …; it stops at its first failure.
        for (std::size_t i = t; i < chunks_.size(); i += thread_count) {
            std::vector<std::vector<RecordState>> done;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || i <= taken_ + ahead; });
                if (stopping_) return;
                done.swap(spent_[t]);
            }
            done.clear();
            Slot slot;
            try {
                slot.chunk = read_(chunks_[i]);
            } catch (...) {
                slot.error = std::current_exception();
            }
            slot.ready = true;
            const bool failed = slot.error != nullptr;
            {
                std::lock_guard lock(mutex_);
                slots_[i] = std::move(slot);
            }
            changed_.notify_all();
            if (failed) return;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_; });
        spent_[t].clear();  // the last chunks' records, freed here too
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) thread.join();
        if (!threads_.empty()) malloc_trim(0);  // what the helpers freed goes back to the system
        threads_.clear();
    }

    const std::vector<std::string>& chunks_;
    Read read_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t taken_ = 0;  // chunks handed over
    std::vector<std::vector<RecordState>> spent_[thread_count];
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A state's chunks, hashed, written under temporary names and made durable on a helper thread
// while the next is read from the spool; a few at a time, so one journal commit of the file
// system serves the fsyncs of several. None takes its name before publish(), and what is not
// published is removed.
class ChunkWriter {
public:
    explicit ChunkWriter(const fs::path& folder)
        : folder_(folder),
          queue_(4, [this](Chunk& chunk) { write(chunk.name, chunk.bytes); }),
          hasher_(2, [this](Chunk& chunk) {
              names_.push_back(sha256_hex(chunk.bytes));
              queue_.add({names_.back(), std::move(chunk.bytes)});
          }) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter() {
        hasher_.finish();
        queue_.finish();
        for (const WrittenFile& file : written_) {
            if (file.fd >= 0) ::close(file.fd);
            std::error_code ec;
            fs::remove(file.temp, ec);
        }
    }

    // Hashed on one helper, written by another, while the caller reads the next.
    void add(std::string&& bytes) { hasher_.add({{}, std::move(bytes)}); }
    // The names of the chunks added, in their order, once each is written.
    std::vector<std::string> finish() {
        if (const auto failure = hasher_.finish()) std::rethrow_exception(failure);
        if (const auto failure = queue_.finish()) std::rethrow_exception(failure);
        return std::move(names_);
    }
    void publish() {
        for (WrittenFile& file : written_) complete_file(file, sync_code::state_write);
        written_.clear();
    }

private:
    struct Chunk {
        std::string name, bytes;
    };
    void write(const std::string& name, const std::string& bytes) {
        if (chunk_exists(folder_, name)) return;
        // Named by its bytes, the temporary file needs nothing of the caller's on this thread.
        WrittenFile& file =
            written_.emplace_back(write_temp_file(folder_, fmt::format(".{}.tmp", name), folder_ / (name + ".json"), bytes));
        ::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (::close(std::exchange(file.fd, -1)) != 0) throw SyncError(sync_code::state_write, os_error_text(errno));
        // The chunks of a group went back to disk meanwhile: their fsyncs share a journal commit.
        if (written_.size() - durable_ == group) {
            for (; durable_ < written_.size(); ++durable_) make_durable(written_[durable_]);
        }
    }
    static constexpr std::size_t group = 8;

    const fs::path folder_;
    std::vector<std::string> names_;
    std::vector<WrittenFile> written_;
    std::size_t durable_ = 0;  // the written files before it are on disk
    HelperQueue<Chunk> queue_;
    HelperQueue<Chunk> hasher_;  // feeds queue_, so it goes first
};

// Reads the spool once, cutting it into chunks by the records' lengths, and hands each chunk
// to the writer.
ChunkPlan plan_chunks(RecordSpool& spool, std::uint64_t fill, ChunkWriter& writer) {
    ChunkPlan plan;
    spool.rewind();
    std::uint64_t running = 2;
    std::string bytes;  // the open chunk, empty between chunks
    const auto close = [&] {
        bytes += ']';
        writer.add(std::move(bytes));
        bytes = {};
    };
    for (std::size_t i = 0; i < spool.size(); ++i) {
        const std::uint64_t length = spool.length(i);
        if (length > record_limit) {
            plan.names = writer.finish();
            plan.too_large = true;
            return plan;
        }
        if (running + length + 1 > fill + 1 && !bytes.empty()) {
            close();
            running = 2;
        }
        if (bytes.empty()) {
            bytes.reserve(static_cast<std::size_t>(std::max(fill, length) + 2));
            bytes += '[';
        } else {
            bytes += ',';
        }
        spool.append_next(bytes);
        running += length + 1;
    }
    if (!bytes.empty()) close();
    plan.names = writer.finish();
    return plan;
}

}  // namespace

bool ExportMark::settled_for(std::string_view device, std::string_view dataset, std::string_view generation_id,
                             std::int64_t counter) const {
    return next_seq != 0 && counter == next_seq && device_id == device && dataset_id == dataset &&
           generation == generation_id;
}

ExportMark load_export_mark(Connection& connection) {
    ExportMark mark;
    try {
        const auto text = get_app_setting(connection, export_mark_setting);
        if (!text) return mark;
        const Json stored = parse_outside_json(*text);
        mark.device_id = stored.at("device_id").get<std::string>();
        mark.dataset_id = stored.at("dataset_id").get<std::string>();
        mark.generation = stored.at("generation").get<std::string>();
        mark.file = stored.at("file").get<std::string>();
        mark.chunks = stored.at("chunks").get<std::vector<std::string>>();
        mark.fingerprint = stored.at("fingerprint").get<std::string>();
        mark.schema_version = stored.at("schema_version").get<std::int64_t>();
        mark.next_seq = stored.at("next_seq").get<std::int64_t>();
    } catch (const std::exception&) {
        return ExportMark{};
    }
    return mark;
}

void save_export_mark(Connection& connection, const ExportMark& mark) {
    const Json stored{{"device_id", mark.device_id},     {"dataset_id", mark.dataset_id},
                      {"generation", mark.generation},   {"file", mark.file.string()},
                      {"chunks", mark.chunks},           {"fingerprint", mark.fingerprint},
                      {"schema_version", mark.schema_version}, {"next_seq", mark.next_seq}};
    sync_db(sync_code::db_write, [&] { set_app_setting(connection, export_mark_setting, stored.dump()); });
}

std::int64_t current_next_seq(Connection& connection) {
    return sync_db(sync_code::db_read, [&] {
        return connection.query_int("SELECT next_seq FROM sync_local_state WHERE id=1").value_or(0);
    });
}

fs::path states_folder(const fs::path& sync_root, std::string_view generation, std::string_view device_id) {
    return sync_root / "generations" / std::string(generation) / "devices" / std::string(device_id) / "states";
}

bool is_state_file_name(std::string_view name) {
    if (name.size() != 96 || !name.starts_with("state-") || !name.ends_with(".json") || name[26] != '-') return false;
    const auto digits = name.substr(6, 20);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return is_lower_hex(name.substr(27, 64));
}

std::string state_file_name(std::uint64_t sequence, std::string_view hash) {
    return fmt::format("state-{:020}-{}.json", sequence, hash);
}

StateFile verify_state_file(const fs::path& path) {
    std::vector<RecordState> records;
    StateFile state = verify_state_file(path, [&](std::vector<RecordState>&& some) {
        if (records.empty()) {
            records = std::move(some);
        } else {
            std::move(some.begin(), some.end(), std::back_inserter(records));
        }
    });
    state.records = std::move(records);
    return state;
}

StateFile verify_state_file(const fs::path& path, const std::function<void(std::vector<RecordState>&&)>& take,
                            RecordParts parts) {
    return verify_state_file(path, {}, take, parts);
}

StateFile verify_state_file(const fs::path& path, const std::set<std::string>& trusted,
                            const std::function<void(std::vector<RecordState>&&)>& take, RecordParts parts) {
    check_path(path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw SyncError(sync_code::state_read, os_error_text(errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > state_file_limit) {
        throw_sync(sync_code::state_too_large, "同步文件类型或大小不符合限制");
    }
    const std::string bytes = read_capped(path, state_file_limit, sync_code::state_read);
    if (bytes.size() > state_file_limit) throw_sync(sync_code::state_too_large, "同步文件超出限制");

    constexpr std::string_view integrity = "同步文件校验失败，请等待云盘下载完整后重试；本机数据未被此文件改写";
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name) || !name.starts_with("state-")) throw_sync(sync_code::state_integrity, integrity);
    const auto dash = name.find('-', 6);
    if (dash == std::string::npos || name.size() - dash - 1 < 64) throw_sync(sync_code::state_integrity, integrity);
    if (name.substr(dash + 1, 64) != sha256_hex(bytes)) throw_sync(sync_code::state_integrity, integrity);

    StateFile state;
    try {
        state = read_state_file(bytes);
    } catch (const JsonReadError&) {
        throw_sync(sync_code::state_invalid, "同步文件结构无效");
    }
    const fs::path device_folder = path.parent_path().parent_path();
    if (device_folder.filename().string() != state.device_id ||
        !name.starts_with(fmt::format("state-{:020}-", state.sequence))) {
        throw_sync(sync_code::state_identity, "同步文件身份与位置不一致");
    }
    if (state.chunks.empty()) {
        take(std::move(state.records));
        state.records.clear();
        return state;
    }

    if (state.format_version != 2 || !state.records.empty() || state.chunks.size() > chunk_count_limit) {
        throw_sync(sync_code::state_invalid, "同步分片清单无效");
    }
    std::set<std::string> distinct;
    for (const auto& chunk : state.chunks) {
        if (chunk.size() != 64 || !is_any_hex(chunk) || !distinct.insert(chunk).second) {
            throw_sync(sync_code::state_invalid, "同步分片标识无效");
        }
    }
    const fs::path chunks_folder = path.parent_path() / "chunks";
    ChunkReader reader(state.chunks, [&](const std::string& chunk) {
        const fs::path chunk_path = chunks_folder / (chunk + ".json");
        check_path(chunk_path);
        const std::string chunk_text =
            read_capped(chunk_path, state_file_limit, sync_code::chunk_pending,
                        "部分同步分片尚未到达，请等待云盘完成后重试；本机数据未被此包改写");
        ReadChunk read;
        read.size = chunk_text.size();
        read.integral = chunk_text.size() <= state_file_limit && sha256_hex(chunk_text) == chunk;
        if (!read.integral || trusted.contains(chunk)) return read;
        try {
            read.records = read_chunk(chunk_text, parts);
        } catch (const JsonReadError&) {
            throw_sync(sync_code::state_invalid, "同步分片内容无效");
        }
        read.parsed = true;
        return read;
    });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < state.chunks.size(); ++i) {
        ReadChunk read = reader.take(i);
        total += read.size;
        if (!read.integral || total > state_total_limit) throw_sync(sync_code::state_integrity, "同步分片校验失败，未应用此包");
        if (read.parsed) take(std::move(read.records));
        reader.spent(i, std::move(read.records));
    }
    return state;
}

void prune_state_files(const fs::path& states, std::string_view device_id, std::string_view dataset_id,
                       std::string_view generation) {
    check_path(states);
    const auto files = list_state_files(states);
    if (files.size() <= kept_state_files) return;
    std::vector<StateFile> verified;
    for (const auto& file : files) {
        StateFile state = verify_state_file(file, [](std::vector<RecordState>&&) {}, RecordParts::identity);
        if (state.dataset_id != dataset_id || state.generation != generation || state.device_id != device_id) return;
        verified.push_back(std::move(state));
    }
    const std::size_t old_count = files.size() - kept_state_files;
    std::set<std::string> kept_chunks;
    for (std::size_t i = old_count; i < files.size(); ++i) kept_chunks.insert(verified[i].chunks.begin(), verified[i].chunks.end());
    std::set<std::string> dropped_chunks;
    for (std::size_t i = 0; i < old_count; ++i) {
        for (const auto& chunk : verified[i].chunks) {
            if (!kept_chunks.contains(chunk)) dropped_chunks.insert(chunk);
        }
    }
    for (std::size_t i = 0; i < old_count; ++i) {
        std::error_code ec;
        fs::remove(files[i], ec);
        if (ec) throw SyncError(sync_code::retention_pending, "新检查点已保存，旧文件待清理：" + os_error_text(ec));
    }
    for (const auto& chunk : dropped_chunks) {
        const fs::path chunk_path = states / "chunks" / (chunk + ".json");
        check_path(chunk_path);
        struct stat info {};
        if (::lstat(chunk_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::error_code ec;
        fs::remove(chunk_path, ec);
        if (ec) throw SyncError(sync_code::retention_pending, "未引用的同步分片待清理：" + os_error_text(ec));
    }
}

fs::path export_state_file(Connection& connection, const SyncEnvironment& env, const fs::path& sync_root,
                           std::string_view device_id, std::string_view dataset_id, std::string_view generation,
                           ExportMark* mark) {
    const fs::path states = states_folder(sync_root, generation, device_id);
    // A link on the way would carry every write, rename and set-aside below out of the folder.
    check_path(states / "chunks");
    std::error_code ec;
    // The newest file, unchanged since the mark proved it; any doubt takes the full way.
    bool marked_file = false;
    if (mark && mark->next_seq != 0) {
        try {
            const auto files = list_state_files(states);
            marked_file = !files.empty() && files.back() == mark->file &&
                          fingerprint_of(files.back(), mark->chunks) == mark->fingerprint;
        } catch (const SyncError&) {
        }
    }
    std::int64_t schema = 0;
    const auto settle = [&](const fs::path& file, const std::vector<std::string>& chunks, std::int64_t next_seq) {
        if (!mark) return;
        *mark = ExportMark{std::string(device_id), std::string(dataset_id), std::string(generation), file, chunks};
        const auto fingerprint = fingerprint_of(file, chunks);
        if (!fingerprint) return;
        mark->fingerprint = *fingerprint;
        mark->schema_version = schema;
        mark->next_seq = next_seq;
    };

    // The records travel as their bytes from the start, into a temporary file: a state is
    // held once, as text on disk, and never as trees of every row at the same time.
    std::int64_t sequence = 0;
    std::int64_t counter_after = 0;
    bool folded_changes = true;
    bool settled = false;
    std::int64_t folded_rows = 0;
    std::exception_ptr unwritable;
    const BackgroundCheckpoints checkpoints(connection);
    // The fold's batches reach the disk once, at its end, before the state file names its sequence.
    RelaxedSync relaxed(connection);
    RecordSpool spool;
    {
        const auto begin = [&] {
            return sync_db(sync_code::db_write,
                           [&] { return std::make_unique<WriteTransaction>(connection, "BEGIN IMMEDIATE"); });
        };
        auto transaction = begin();
        // Checked under the write lock, so no edit comes between the check and the number.
        schema = schema_version(connection);
        settled = marked_file && mark->schema_version == schema &&
                  mark->settled_for(device_id, dataset_id, generation, current_next_seq(connection));
        sequence = take_next_seq(connection);
        counter_after = current_next_seq(connection);
        if (!settled) {
            // The fold lets waiting writers in between its batches.
            // Each live row's record is written as the fold versions it; its references
            // wait until every row has its uid.
            SpoolWriter writer(spool);
            const FoldedRowSink spool_row = [&](FoldedRow&& row) {
                ++folded_rows;
                writer.add(std::move(row));
            };
            folded_changes = fold_into_row_versions(
                connection, env, device_id, sequence,
                [&] {
                    sync_db(sync_code::db_write, [&] { transaction->commit(); });
                    give_way_to_waiting_writers(connection);
                    transaction = begin();
                },
                false, spool_row);
            unwritable = writer.finish();
        }
        sync_db(sync_code::db_write, [&] {
            transaction->commit();
            relaxed.make_durable();
        });
    }
    // A record that cannot be written fails the export once its fold is kept.
    if (unwritable) std::rethrow_exception(unwritable);
    if (!settled) {
        // Only the sync writers change versions, and none runs beside this one: the record
        // texts are read from one snapshot without the write lock.
        auto snapshot =
            sync_db(sync_code::db_read, [&] { return std::make_unique<WriteTransaction>(connection, "BEGIN"); });
        // The fold wrote every live version; the tombstones are read. Any other live version
        // (none is expected) sends the export the long way, every record read.
        const std::int64_t live = sync_db(sync_code::db_read, [&] {
            return connection
                .query_int("SELECT (SELECT count(*) FROM sync_row_versions)-(SELECT count(*) FROM sync_row_versions "
                           "WHERE deleted=1)")
                .value_or(-1);
        });
        const bool all_folded = live == folded_rows;
        if (!all_folded) spool.clear();
        for_each_record_text(connection, env, all_folded,
                             [&](std::string_view table, std::string_view key, std::string&& record) {
                                 spool.add(table, key, record);
                             });
        spool.finish([&](std::string_view table, std::string_view key) { return find_entity_uid(connection, table, key); });
        sync_db(sync_code::db_read, [&] { snapshot->commit(); });
    }
    if (settled) {
        prune_state_files(states, device_id, dataset_id, generation);
        mark->next_seq = counter_after;
        return mark->file;
    }
    if (mark) mark->next_seq = 0;
    const std::int64_t settled_seq = folded_changes ? 0 : counter_after;

    StateFile state;
    state.dataset_id = std::string(dataset_id);
    state.generation = std::string(generation);
    state.device_id = std::string(device_id);
    state.sequence = static_cast<std::uint64_t>(sequence);
    state.created_at_ms = env.now_ms();
    const std::uint64_t inline_size = state_file_bytes(state).size() + spool.joined_size();
    const bool chunked = inline_size > env.chunk_above;
    // An inline state is small enough to hold; a chunked one is planned from the file.
    std::vector<std::string> texts;
    ChunkPlan plan;
    std::optional<ChunkWriter> chunk_writer;
    spool.rewind();
    if (!chunked) {
        texts.reserve(spool.size());
        for (std::size_t i = 0; i < spool.size(); ++i) texts.push_back(spool.next());
    } else if (inline_size <= state_total_limit) {
        create_folder(states / "chunks");
        chunk_writer.emplace(states / "chunks");
        plan = plan_chunks(spool, env.chunk_fill, *chunk_writer);
    }

    if (fs::is_directory(states, ec)) {
        const auto files = list_state_files(states);
        if (!files.empty()) {
            // Chunks this export made the same bytes of need no second reading.
            const std::set<std::string> ours(plan.names.begin(), plan.names.end());
            const bool by_chunks = chunked && !plan.too_large && !plan.names.empty();
            StateFile newest;
            std::size_t count = 0;
            bool same = true;
            if (!by_chunks) spool.rewind();
            const auto compare = [&](std::vector<RecordState>&& records) {
                if (by_chunks) {
                    same = false;  // a chunk this export does not have
                    return;
                }
                for (const auto& record : records) {
                    if (!same || count >= spool.size()) {
                        same = false;
                        break;
                    }
                    const std::string ours_text = chunked ? spool.next() : std::string();
                    same = record_bytes(record) == (chunked ? ours_text : texts[count]);
                    ++count;
                }
            };
            try {
                // Compared by names, a chunk of another name only has to read: its records go unused.
                newest = verify_state_file(files.back(), by_chunks ? ours : std::set<std::string>{}, compare,
                                           by_chunks ? RecordParts::identity : RecordParts::whole);
            } catch (const SyncError&) {
                // Set aside under a name no reader takes, so the next export starts a fresh file
                // instead of failing on this one for ever.
                std::error_code moved;
                fs::rename(files.back(), states / ("." + files.back().filename().string() + ".set-aside"), moved);
                throw;
            }
            const bool same_records =
                by_chunks ? same && newest.chunks == plan.names : same && count == spool.size();
            const bool unchanged = newest.dataset_id == dataset_id && newest.generation == generation &&
                                   newest.device_id == device_id && same_records;
            if (unchanged) {
                prune_state_files(states, device_id, dataset_id, generation);
                settle(files.back(), newest.chunks, settled_seq);
                return files.back();
            }
        }
    }

    std::string bytes;
    if (!chunked) {
        bytes = state_file_bytes(state, texts);
        texts = {};
    } else {
        if (inline_size > state_total_limit) {
            throw_sync(sync_code::state_too_large, "本次数据超过 128 MiB 安全处理范围；本机记录已保留，未截断上传");
        }
        // The chunks before a record too large would serve no state: they are not published.
        if (plan.too_large) throw_sync(sync_code::record_too_large, "单条记录超过 8 MiB，未截断内容，请拆分该记录");
        chunk_writer->publish();
        state.chunks = plan.names;
        bytes = state_file_bytes(state);
    }
    const std::string hash = sha256_hex(bytes);
    create_folder(states);
    const fs::path target = states / state_file_name(state.sequence, hash);
    publish(states, fmt::format(".state-{}.tmp", env.new_uuid()), target, bytes, sync_code::state_publish);
    sync_db(sync_code::db_write, [&] {
        connection.execute(
            "INSERT OR IGNORE INTO sync_checkpoints(id,dataset_id,generation,created_by,sequence,state_hash,created_at) "
            "VALUES(?1,?2,?3,?4,?5,?6,strftime('%s','now'))",
            fmt::format("{}:{}:{}", device_id, state.sequence, hash), dataset_id, generation, device_id, sequence, hash);
    });
    prune_state_files(states, device_id, dataset_id, generation);
    settle(target, state.chunks, settled_seq);
    return target;
}

}  // namespace qalo
