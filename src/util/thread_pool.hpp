#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qalo {

// Up to a fixed number of worker threads taking tasks in order. With one thread it is
// a serial queue. A worker starts when a task finds none idle, so a pool costs nothing
// until it is used; the worker idle for the shortest time takes the next task (its
// caches and its CPU are still warm). Tasks must not throw; stop() finishes the queued
// tasks first.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False when the pool is stopping and the task was not taken.
    bool post(std::function<void()> task);
    void stop();

private:
    void run();

    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::vector<Idle*> idle_;  // the most recently idle last
    std::size_t max_threads_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace qalo
