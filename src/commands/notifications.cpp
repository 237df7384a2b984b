/*
 * Stores the two reminder settings and shows upcoming reminders on demand. Both setters answer
 * with the value they stored.
 */
#include "commands/notifications.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "db/settings.hpp"
#include "ipc/args.hpp"
#include "notifications/reminders.hpp"
#include "util/time.hpp"

namespace qalo::commands {

Json set_notifications_enabled(CommandContext& context, const CommandArgs& args) {
    const bool enabled = args.boolean("enabled");
    // Settings are stored as text, so the flag becomes the word "true" or "false".
    run_db(context.state.db,
           [&](Connection& c) { set_app_setting(c, notifications_enabled_key, enabled ? "true" : "false"); });
    return enabled;
}

Json set_reminder_lead_minutes(CommandContext& context, const CommandArgs& args) {
    // The clamped value is both stored and returned, so the caller should display the answer and
    // not its own input.
    const std::int64_t minutes = clamp_reminder_lead_minutes(args.int64("minutes"));
    run_db(context.state.db,
           [&](Connection& c) { set_app_setting(c, reminder_lead_minutes_key, std::to_string(minutes)); });
    return minutes;
}

// Shows every reminder of the next hour at once, whatever the settings and the
// reminders already shown.
Json check_reminders_now(CommandContext& context, const CommandArgs&) {
    std::vector<Reminder> due;
    try {
        due = context.state.db.with_db(
            [](Connection& c) { return collect_due_reminders(c, unix_now(), check_now_lead_seconds); });
    } catch (const std::exception&) {
        // A failed lookup gives an empty list, which the caller cannot tell from having no
        // reminders.
        return Json::array();
    }
    Json list = Json::array();
    for (const Reminder& reminder : due) {
        // Sent after with_db has returned, from the copied list, so notifying does not happen
        // inside the database call.
        send_desktop_notification(context.app.notifier(), reminder.title, reminder.body);
        list.push_back(to_json(reminder));
    }
    return list;
}

}  // namespace qalo::commands
