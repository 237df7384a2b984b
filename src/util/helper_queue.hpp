#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/memory.hpp"

namespace qalo {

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
        release_free_memory();  // what the helper freed goes back to the system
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

}  // namespace qalo
