#include "sync/chunk_reader.hpp"

#include <algorithm>
#include <system_error>

#include "util/memory.hpp"

namespace qalo {

ChunkReader::ChunkReader(const std::vector<std::string>& chunks, Read read)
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

ReadChunk ChunkReader::take(std::size_t i) {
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

void ChunkReader::spent(std::size_t i, std::vector<RecordState>&& records) {
    if (threads_.empty()) return;
    std::lock_guard lock(mutex_);
    spent_[i % thread_count].push_back(std::move(records));
}

void ChunkReader::run(std::size_t t) {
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

void ChunkReader::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
    if (!threads_.empty()) release_free_memory();  // what the helpers freed goes back to the system
    threads_.clear();
}

}  // namespace qalo
