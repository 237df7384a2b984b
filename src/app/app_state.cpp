/*
 * Records a reminder key under the lock; true only when newly added.
 */
#include "app/app_state.hpp"

namespace qalo {
bool AppState::mark_reminder_notified(const std::string& key) {
    std::lock_guard lock(reminders_mutex_);
    return notified_reminders_.insert(key).second;
}

}  // namespace qalo
