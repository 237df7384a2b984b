/*
 * Serialises holders through held_, guarded by a mutex: acquire sleeps until it is clear, sets it
 * and hands out a Hold, whose destructor calls release to clear it and wake the waiters. A Hold
 * destroyed by unwinding also sets broken_, so waiting and later acquires get nullopt.
 */
#include "materials/store_lock.hpp"

#include <exception>

namespace qalo::materials {

MaterialStoreLock::Hold::Hold(MaterialStoreLock& owner)
    : owner_(&owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

MaterialStoreLock::Hold::Hold(Hold&& other) noexcept
    : owner_(other.owner_), exceptions_at_entry_(other.exceptions_at_entry_) {
  other.owner_ = nullptr;
}

MaterialStoreLock::Hold::~Hold() {
  // Counts are compared so that a Hold created during unwinding can still end normally: 1 at entry
  // and 1 here is no failure.
  if (owner_ != nullptr) owner_->release(std::uncaught_exceptions() > exceptions_at_entry_);
}

std::optional<MaterialStoreLock::Hold> MaterialStoreLock::acquire() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [this] { return !held_ || broken_; });
  if (broken_) return std::nullopt;
  held_ = true;
  return Hold(*this);
}

bool MaterialStoreLock::broken() const {
  std::lock_guard guard(mutex_);
  return broken_;
}

void MaterialStoreLock::reset_for_test() {
  std::lock_guard guard(mutex_);
  held_ = false;
  broken_ = false;
}

void MaterialStoreLock::release(bool failed) {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
    if (failed) broken_ = true;
  }
  released_.notify_all();
}

MaterialStoreLock& material_store_lock() {
  static MaterialStoreLock lock;
  return lock;
}

}  // namespace qalo::materials
