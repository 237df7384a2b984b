/*
 * Hands queued tasks to worker threads under one mutex. Each waiting worker registers an Idle on
 * its own stack, so post() can wake a chosen one. Workers leave only when stopping with an empty
 * queue.
 */
#include "util/thread_pool.hpp"

#include <algorithm>

namespace qalo {

ThreadPool::ThreadPool(std::size_t threads) : max_threads_(threads == 0 ? 1 : threads) {}

ThreadPool::~ThreadPool() { stop(); }

bool ThreadPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
        if (!idle_.empty()) {
            Idle* worker = idle_.back();
            idle_.pop_back();
            // `woken` tells the worker that it is already off the idle list. Notifying under the
            // lock keeps its Idle alive, as the worker cannot leave the wait before the lock is
            // free.
            worker->woken = true;
            worker->wake.notify_one();
        } else if (workers_.size() < max_threads_) {
            workers_.emplace_back([this] { run(); });
        }
    }
    return true;
}

void ThreadPool::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && workers_.empty()) return;
        stopping_ = true;
        workers.swap(workers_);
        for (Idle* worker : idle_) worker->wake.notify_one();
    }
    // Joined without the lock, which the workers need to drain the queue. A thread cannot join
    // itself.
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
            while (tasks_.empty() && !stopping_) {
                Idle me;
                idle_.push_back(&me);
                me.wake.wait(lock, [&] { return me.woken || stopping_; });
                if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
            }
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace qalo
