#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qalo::materials {

// The one process-wide lock over blob files and blob rows. Material import and
// maintenance hold it while they change either; a backup holds it for its whole run.
// Unlike the other guards it waits. A holder that unwinds through an exception leaves
// it broken, because the store may then be half-changed: every later acquire is refused
// until the process restarts (start-up maintenance repairs the store).
class MaterialStoreLock {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class MaterialStoreLock;
    explicit Hold(MaterialStoreLock& owner);
    MaterialStoreLock* owner_;
    int exceptions_at_entry_;
  };

  // Waits while another holder has the lock; nullopt when the lock is broken.
  std::optional<Hold> acquire();
  bool broken() const;

  // For tests: a fresh, unbroken lock.
  void reset_for_test();

 private:
  void release(bool failed);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool broken_ = false;
};

MaterialStoreLock& material_store_lock();

}  // namespace qalo::materials
