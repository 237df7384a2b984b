/*
 * Each tick reads the settings, collects the due reminders and shows those the ledger has not
 * seen. The database is used in two short with_db calls, and notifications are sent after both
 * have returned.
 */
#include "notifications/reminder_service.hpp"

#include "db/settings.hpp"
#include "db/shared_connection.hpp"

namespace qalo {
namespace {

struct ReminderSettings {
    bool enabled = true;
    std::int64_t lead_seconds = 3'600;
};

std::optional<std::string> setting_or_none(Connection& connection, const char* key) {
    try {
        return get_app_setting(connection, key);
    } catch (const DbError&) {
        // A failed read counts as an unset key, so the defaults apply: reminders on, 60 minutes
        // ahead.
        return std::nullopt;
    }
}

}  // namespace

void ReminderService::run(std::stop_token stop) {
    run_every(stop, period_, [this] { tick(); });
}

void ReminderService::tick() {
    std::vector<Reminder> due;
    try {
        const ReminderSettings settings = db_.with_db([](Connection& c) {
            return ReminderSettings{notifications_enabled_from(setting_or_none(c, notifications_enabled_key)),
                                    reminder_lead_seconds(setting_or_none(c, reminder_lead_minutes_key))};
        });
        if (!settings.enabled) return;
        const std::int64_t now = clock_.now();
        due = db_.with_db([&](Connection& c) { return collect_due_reminders(c, now, settings.lead_seconds); });
    } catch (const std::exception&) {
        return;  // no database: nothing to remind of
    }
    for (const Reminder& reminder : due) {
        // The ledger records the reminder before it is sent, so a notification that fails is not
        // tried again on the next tick.
        if (ledger_.first_showing(reminder)) send_desktop_notification(notifier_, reminder.title, reminder.body);
    }
}

}  // namespace qalo
