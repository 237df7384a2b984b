#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/formats.hpp"

namespace qalo {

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
    // `chunks` outlives the reader.
    ChunkReader(const std::vector<std::string>& chunks, Read read);
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;
    ~ChunkReader() { stop(); }

    // Chunk i, once read; what its read threw is thrown here. Taken once each, in order.
    ReadChunk take(std::size_t i);
    // What is left of chunk i's records once the caller is done with them.
    void spent(std::size_t i, std::vector<RecordState>&& records);

private:
    static constexpr std::size_t thread_count = 2;
    static constexpr std::size_t ahead = 2;  // chunks read beyond the one the caller waits for
    struct Slot {
        bool ready = false;
        ReadChunk chunk;
        std::exception_ptr error;
    };

    void run(std::size_t t);
    void stop();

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

}  // namespace qalo
