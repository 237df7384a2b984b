#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qalo {

// Prepares the items of a batch on a few helper threads, a block at a time in order, while
// the caller takes them in order: wait(i) returns once item i is prepared, and a block no
// helper has started by then is prepared by the caller itself. Without threads to spare the
// caller prepares everything. The work is told which worker runs it (0 … workers() - 1), so
// it can keep one scratch state per worker; it must not throw.
class BatchPreparer {
public:
    using Work = std::function<void(std::size_t item, std::size_t worker)>;

    explicit BatchPreparer(std::size_t helpers);
    BatchPreparer(const BatchPreparer&) = delete;
    BatchPreparer& operator=(const BatchPreparer&) = delete;
    ~BatchPreparer();

    // The helpers and the caller.
    std::size_t workers() const { return helpers_.size() + 1; }
    // While it lives, a batch is being prepared; once it is gone (a failure included) no
    // helper touches its items, and blocks nobody started are dropped.
    class [[nodiscard]] Batch {
    public:
        explicit Batch(BatchPreparer& preparer) : preparer_(preparer) {}
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch() { preparer_.finish(); }

    private:
        BatchPreparer& preparer_;
    };
    // `count` items, handed out `block` at a time.
    Batch start(std::size_t count, Work work, std::size_t block = 64);
    void wait(std::size_t item);

private:
    void finish();
    void run(std::size_t worker);
    void prepare_block(std::unique_lock<std::mutex>& lock, std::size_t block, std::size_t worker);

    std::size_t block_ = 1;
    std::mutex mutex_;
    std::condition_variable work_ready_, block_done_;
    Work work_;
    std::size_t count_ = 0, blocks_ = 0, next_block_ = 0, active_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<char> done_;
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

// Helper threads for CPU work beside one busy thread: leave a core to the caller and one to
// whatever else the step runs, at least one helper and at most `most`.
std::size_t spare_cores(std::size_t most);

}  // namespace qalo
