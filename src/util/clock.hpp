#pragma once
#include <cstdint>

#include "util/time.hpp"

namespace qalo {

// The current time as whole Unix seconds; tests hand in a clock they set.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now() = 0;
};

class SystemClock : public Clock {
public:
    std::int64_t now() override { return unix_now(); }
};

}  // namespace qalo
