/*
 * Passes events to the page or holds the newest one, deciding under the mutex but calling the send
 * callback after releasing it, so a callback that comes back to the gate does not deadlock.
 */
#include "app/page_events.hpp"

#include <nlohmann/json.hpp>

namespace qalo {

void PageEventGate::page_gone() {
    std::lock_guard lock(mutex_);
    listening_ = false;
}

void PageEventGate::page_listening() {
    std::string event;
    std::shared_ptr<const Json> payload;
    {
        std::lock_guard lock(mutex_);
        listening_ = true;
        // Swapping empties the slot, so the held event goes out once.
        event.swap(held_event_);
        payload.swap(held_payload_);
    }
    if (!event.empty()) send_(event, *payload);
}

void PageEventGate::send(const std::string& event, const Json& payload) {
    {
        std::lock_guard lock(mutex_);
        if (!listening_) {
            held_event_ = event;
            held_payload_ = std::make_shared<const Json>(payload);
            return;
        }
    }
    send_(event, payload);
}

}  // namespace qalo
