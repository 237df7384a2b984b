#pragma once
#include <atomic>
#include <cstdint>

#include "util/clock.hpp"

namespace qalo::testing {

// A clock that shows what the test sets.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::int64_t start = 0) : now_(start) {}
    std::int64_t now() override { return now_.load(); }
    void set(std::int64_t at) { now_.store(at); }
    void advance(std::int64_t seconds) { now_.fetch_add(seconds); }

private:
    std::atomic<std::int64_t> now_;
};

}  // namespace qalo::testing
