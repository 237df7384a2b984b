/*
 * Spreads a batch over helper threads that claim blocks by raising next_block_ under the mutex,
 * work with it released and then mark done_. The caller claims blocks the same way inside wait. It
 * always uses the last worker index, so start and wait belong to one thread.
 */
#include "util/batch_preparer.hpp"

#include <algorithm>
#include <system_error>

#include "util/memory.hpp"

namespace qalo {

BatchPreparer::BatchPreparer(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            helpers_.emplace_back([this, i] { run(i); });
        } catch (const std::system_error&) {
            break;  // the caller does the rest
        }
    }
}

BatchPreparer::~BatchPreparer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a helper about to sleep cannot miss it.
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& helper : helpers_) helper.join();
    // What the helpers freed stays in their allocator arenas until handed back.
    if (!helpers_.empty()) release_free_memory();
}

BatchPreparer::Batch BatchPreparer::start(std::size_t count, Work work, std::size_t block) {
    std::unique_lock lock(mutex_);
    // Stops helpers from claiming more of the previous batch; once none is active, work_ and done_
    // can be replaced.
    next_block_ = blocks_;
    block_done_.wait(lock, [&] { return active_ == 0; });
    work_ = std::move(work);
    block_ = std::max<std::size_t>(block, 1);
    count_ = count;
    // Rounds up: 130 items in blocks of 64 make 3 blocks, the last with 2 items.
    blocks_ = (count + block_ - 1) / block_;
    next_block_ = 0;
    done_.assign(blocks_, 0);
    ++generation_;
    lock.unlock();
    work_ready_.notify_all();
    return Batch(*this);
}

void BatchPreparer::wait(std::size_t item) {
    const std::size_t block = item / block_;
    std::unique_lock lock(mutex_);
    if (block >= blocks_) return;
    while (!done_[block]) {
        // While the wanted block is unclaimed, the caller takes the next one in order, which may
        // be an earlier block; otherwise it sleeps until some block is done.
        if (next_block_ <= block) {
            prepare_block(lock, next_block_++, workers() - 1);
        } else {
            block_done_.wait(lock);
        }
    }
}

void BatchPreparer::finish() {
    std::unique_lock lock(mutex_);
    next_block_ = blocks_;  // what nobody started is not needed
    block_done_.wait(lock, [&] { return active_ == 0; });
}

void BatchPreparer::prepare_block(std::unique_lock<std::mutex>& lock, std::size_t block, std::size_t worker) {
    const std::size_t end = std::min(count_, (block + 1) * block_);
    lock.unlock();
    for (std::size_t item = block * block_; item < end; ++item) work_(item, worker);
    lock.lock();
    done_[block] = 1;
    block_done_.notify_all();
}

void BatchPreparer::run(std::size_t worker) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || (generation_ != seen && next_block_ < blocks_); });
        if (stopping_) return;
        seen = generation_;
        // Counted before the mutex is first released, so start and finish wait for this helper.
        ++active_;
        while (next_block_ < blocks_) prepare_block(lock, next_block_++, worker);
        --active_;
        block_done_.notify_all();
    }
}

std::size_t spare_cores(std::size_t most) {
    const std::size_t cores = std::thread::hardware_concurrency();
    // With 8 cores and `most` 4 this gives 4, with 4 cores 2; an unknown count is reported as 0
    // and gives 1. `most` must be at least 1, as clamp needs ordered bounds.
    return std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, most);
}

}  // namespace qalo
