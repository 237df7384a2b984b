#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/json.hpp"

namespace qalo {

// An event for the main window's page that must not be lost while no page listens (the
// window is opening, or was closed): sent at once while a page listens, else the newest
// is held until the next page says it listens.
class PageEventGate {
public:
    using Send = std::function<void(const std::string& event, const Json& payload)>;
    explicit PageEventGate(Send send) : send_(std::move(send)) {}

    // A window is opening or has closed: no page listens until its page says so.
    void page_gone();
    // The page has its listeners in place; what was held goes out now.
    void page_listening();
    void send(const std::string& event, const Json& payload);

private:
    Send send_;
    std::mutex mutex_;
    bool listening_ = false;
    std::string held_event_;  // empty when nothing is held
    std::shared_ptr<const Json> held_payload_;
};

}  // namespace qalo
