#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace qalo {

// A background loop: runs until its stop token is triggered. Exceptions that leave
// `run` end the service and are logged by whoever owns it.
class Service {
public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    virtual void run(std::stop_token stop) = 0;
};

// Waits the period or until a stop is requested; true when stopped.
inline bool wait_or_stop(std::stop_token stop, std::chrono::milliseconds period) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested();
}

// Runs `tick` at once and then once per period until stopped.
template <typename Tick>
void run_every(std::stop_token stop, std::chrono::milliseconds period, Tick&& tick) {
    while (!stop.stop_requested()) {
        tick();
        if (wait_or_stop(stop, period)) return;
    }
}

}  // namespace qalo
