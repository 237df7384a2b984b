#pragma once
#include <chrono>

#include "notifications/reminders.hpp"
#include "util/clock.hpp"
#include "util/service.hpp"

namespace qalo {

class SharedConnection;

// Every 30 seconds: when reminders are on, shows each reminder due within the lead
// time once. Settings are read afresh on every tick.
class ReminderService : public Service {
public:
    ReminderService(SharedConnection& db, ReminderLedger& ledger, Notifier& notifier, Clock& clock,
                    std::chrono::milliseconds period = std::chrono::seconds(30))
        : db_(db), ledger_(ledger), notifier_(notifier), clock_(clock), period_(period) {}

    std::string_view name() const override { return "notifications"; }
    void run(std::stop_token stop) override;
    void tick();

private:
    SharedConnection& db_;
    ReminderLedger& ledger_;
    Notifier& notifier_;
    Clock& clock_;
    std::chrono::milliseconds period_;
};

}  // namespace qalo
