/*
 * Checks that a MaterialStoreLock admits one holder at a time, that a hold destroyed while an
 * exception unwinds breaks the lock, and that a broken lock gives an empty result to new callers
 * and to a waiting thread alike.
 */
#include "materials/store_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace qalo::materials {
namespace {

TEST(MaterialStoreLock, SecondHolderWaitsForTheFirst) {
  MaterialStoreLock lock;
  std::atomic<bool> second_in{false};
  auto first = lock.acquire();
  ASSERT_TRUE(first.has_value());
  std::thread second([&] {
    auto hold = lock.acquire();
    second_in = hold.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in);
  first.reset();
  second.join();
  EXPECT_TRUE(second_in);
}

TEST(MaterialStoreLock, HolderUnwindingThroughAnExceptionBreaksIt) {
  MaterialStoreLock lock;
  EXPECT_THROW(
      {
        auto hold = lock.acquire();
        throw std::runtime_error("disk gone");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.broken());
  EXPECT_FALSE(lock.acquire().has_value());
  lock.reset_for_test();
  EXPECT_TRUE(lock.acquire().has_value());
}

TEST(MaterialStoreLock, AWaiterIsRefusedWhenTheHolderBreaksIt) {
  MaterialStoreLock lock;
  std::atomic<int> outcome{0};
  auto first = lock.acquire();
  std::thread waiter([&] { outcome = lock.acquire().has_value() ? 1 : 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  try {
    // The hold has to die inside the try block. Moved into a local, it is destroyed during
    // unwinding, which breaks the lock; left in `first`, it would keep the waiter blocked at join.
    auto moved = std::move(first);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_EQ(outcome, 2);
}

}  // namespace
}  // namespace qalo::materials
