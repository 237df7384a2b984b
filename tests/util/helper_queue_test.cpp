/*
 * Feeds a HelperQueue from the test's thread and checks what its callback did on the other side.
 * add() hands items over, finish() ends the work and returns the first failure or null, and the
 * tests read the plain vectors filled by the callback after finish() has returned. The cases cover
 * order and the bound on waiting items, stopping at a failure, and the thread on which an item's
 * payload is freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/helper_queue.hpp"

namespace qalo {
namespace {

// An item whose payload notes the thread that frees it.
struct Probe {
    int number = 0;
    std::vector<std::thread::id>* freed_on = nullptr;
    std::mutex* mutex = nullptr;
    // The lock is needed because a payload could be freed on either thread, and both would then
    // write to the same vector.
    ~Probe() {
        std::lock_guard lock(*mutex);
        freed_on->push_back(std::this_thread::get_id());
    }
};
using ProbeItem = std::unique_ptr<Probe>;

TEST(HelperQueue, WorksItemsInOrderWithAtMostTheWaitingAhead) {
    constexpr std::size_t waiting = 2;
    constexpr int count = 2000;
    std::atomic<int> added{0};
    std::vector<int> order;
    // With item 5 in work, items 0 to 7 may have been handed over, so a count above 5 + 1 + 2 = 8
    // is an overrun.
    bool overran = false;
    HelperQueue<int> queue(waiting, [&](int& item) {
        // Items handed over so far: those up to this one, and at most `waiting` behind it.
        if (added.load() > item + 1 + static_cast<int>(waiting)) overran = true;
        order.push_back(item);
        std::this_thread::yield();
    });
    for (int i = 0; i < count; ++i) {
        queue.add(int(i));
        // Counted after add() has returned, so an item still held back inside add() does not look
        // like an overrun.
        added.store(i + 1);
    }
    EXPECT_EQ(queue.finish(), nullptr);
    ASSERT_EQ(order.size(), std::size_t{count});
    for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(overran);
}

TEST(HelperQueue, StopsWorkingAtTheFirstFailureAndReturnsIt) {
    std::vector<int> worked;
    HelperQueue<int> queue(4, [&](int& item) {
        // Item 6 would fail too, but work stops at 3: items 4 and 5 are not worked and the second
        // error is not seen.
        if (item == 3 || item == 6) throw std::runtime_error("item " + std::to_string(item));
        worked.push_back(item);
    });
    // Adding goes on after the failure, so add() must not block once items are no longer worked.
    for (int i = 0; i < 10; ++i) queue.add(int(i));
    const std::exception_ptr failure = queue.finish();
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "item 3");
    }
    EXPECT_EQ(worked, (std::vector<int>{0, 1, 2}));
}

TEST(HelperQueue, FreesEveryItemOnTheThreadThatMadeIt) {
    std::mutex mutex;
    std::vector<std::thread::id> freed_on;
    std::vector<std::thread::id> worked_on;
    {
        HelperQueue<ProbeItem> queue(3, [&](ProbeItem& item) {
            worked_on.push_back(std::this_thread::get_id());
            if (item->number == 50) throw std::runtime_error("failed");
        });
        for (int i = 0; i < 100; ++i) queue.add(ProbeItem(new Probe{i, &freed_on, &mutex}));
        // Item 50 fails, so the items behind it are dropped unworked, yet all 100 payloads must be
        // freed.
        EXPECT_NE(queue.finish(), nullptr);
    }
    ASSERT_EQ(freed_on.size(), 100u);
    ASSERT_FALSE(worked_on.empty());
    for (const auto& id : freed_on) EXPECT_EQ(id, std::this_thread::get_id());
    // Shows that the work ran on another thread, without which the check above would say nothing.
    EXPECT_NE(worked_on.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace qalo
