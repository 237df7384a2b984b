#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/chunk_reader.hpp"

namespace qalo {
namespace {

std::vector<std::string> chunk_names(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("chunk-" + std::to_string(i));
    return names;
}

std::size_t index_of(const std::string& name) { return std::stoul(name.substr(6)); }

// A chunk whose one record carries the chunk's name as its key.
ReadChunk named_chunk(const std::string& name) {
    ReadChunk read;
    read.size = name.size();
    read.integral = read.parsed = true;
    read.records.emplace_back().key = name;
    return read;
}

std::string key_of(const ReadChunk& read) { return read.records.empty() ? "<none>" : read.records.front().key; }

// Each chunk comes back as its own, in the state's order, though the even chunks take longer to
// read and so finish after the odd ones read beside them.
TEST(ChunkReader, HandsEachChunkOverInItsOrder) {
    for (const std::size_t count : {1u, 2u, 9u}) {
        const auto chunks = chunk_names(count);
        ChunkReader reader(chunks, [](const std::string& name) {
            if (index_of(name) % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            return named_chunk(name);
        });
        for (std::size_t i = 0; i < count; ++i) {
            ReadChunk read = reader.take(i);
            EXPECT_EQ(key_of(read), chunks[i]) << count << " chunks";
            EXPECT_EQ(read.records.size(), 1u);
            reader.spent(i, std::move(read.records));
        }
    }
}

// The chunks before a bad one are handed over whole; the bad one's failure comes out of its own
// take, and the thread that met it reads none of its later chunks.
TEST(ChunkReader, AFailureSurfacesAtItsChunkAndStopsItsThread) {
    const auto chunks = chunk_names(8);
    std::mutex mutex;
    std::set<std::size_t> read;
    {
        ChunkReader reader(chunks, [&](const std::string& name) {
            {
                std::lock_guard lock(mutex);
                read.insert(index_of(name));
            }
            if (index_of(name) == 2) throw std::runtime_error("chunk 2 is damaged");
            return named_chunk(name);
        });
        EXPECT_EQ(key_of(reader.take(0)), chunks[0]);
        EXPECT_EQ(key_of(reader.take(1)), chunks[1]);
        try {
            reader.take(2);
            ADD_FAILURE() << "the damaged chunk was handed over";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "chunk 2 is damaged");
        }
    }
    // Chunks 0, 2, 4, … are one thread's share.
    EXPECT_FALSE(read.contains(4));
    EXPECT_FALSE(read.contains(6));
}

// A reader given up after its first chunk (the caller failed on it) joins its threads, with
// reads under way or waiting, and never read more than two chunks past the ones taken.
TEST(ChunkReader, DestroyedMidwayStopsCleanly) {
    const auto chunks = chunk_names(40);
    std::atomic<std::size_t> reads{0};
    {
        ChunkReader reader(chunks, [&](const std::string& name) {
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return named_chunk(name);
        });
        ReadChunk first = reader.take(0);
        EXPECT_EQ(key_of(first), chunks[0]);
        reader.spent(0, std::move(first.records));
    }
    EXPECT_LE(reads.load(), 4u);
}

}  // namespace
}  // namespace qalo
