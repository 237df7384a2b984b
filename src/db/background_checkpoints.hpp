#pragma once
#include <memory>

namespace qalo {

class Connection;

// While it lives, what a long pass commits on `connection` is copied from the write-ahead log
// into the database by a helper thread on a connection of its own, instead of inside each of
// the pass's commits, which then go on with the next batch at once. Without a write-ahead
// log, a database file or a thread to spare, the commits checkpoint as they always do.
class BackgroundCheckpoints {
public:
    explicit BackgroundCheckpoints(Connection& connection);
    ~BackgroundCheckpoints();
    BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
    BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace qalo
