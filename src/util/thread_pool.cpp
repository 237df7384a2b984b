#include "util/thread_pool.hpp"

namespace qalo {

ThreadPool::ThreadPool(std::size_t threads) : max_threads_(threads == 0 ? 1 : threads) {}

ThreadPool::~ThreadPool() { stop(); }

bool ThreadPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
        // Every queued task beyond the idle workers wants one more, up to the limit.
        if (tasks_.size() > idle_ && workers_.size() < max_threads_) workers_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
    return true;
}

void ThreadPool::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && workers_.empty()) return;
        stopping_ = true;
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) {
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
        else if (worker.joinable()) worker.detach();
    }
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace qalo
