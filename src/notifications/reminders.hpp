#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;
class Notifier;

inline constexpr const char* notifications_enabled_key = "notifications_enabled";
inline constexpr const char* reminder_lead_minutes_key = "reminder_lead_minutes";
inline constexpr std::int64_t check_now_lead_seconds = 3'600;

// One due reminder; `at` is the record time it reminds of.
struct Reminder {
    std::string kind;  // waiting, task, calendar
    std::string title;
    std::string body;
    std::string dedupe_key;  // "waiting-7", "task-7", "calendar-7"
    std::int64_t at = 0;
};

// kind, title, body, dedupe_key.
Json to_json(const Reminder& reminder);

// Open waiting items by follow-up, unfinished tasks by deadline and calendar events
// in [now, now + lead]: an event under way counts, an event without end only at its
// start. A failing source gives nothing; the others still count. Never throws.
std::vector<Reminder> collect_due_reminders(Connection& connection, std::int64_t now, std::int64_t lead_seconds);

// The local date and minute a reminder shows.
std::string reminder_time_text(std::int64_t at);

// On unless the stored text is exactly "false".
bool notifications_enabled_from(const std::optional<std::string>& stored);
// A signed decimal text of minutes, else 60; in seconds, saturating.
std::int64_t reminder_lead_seconds(const std::optional<std::string>& stored);
std::int64_t clamp_reminder_lead_minutes(std::int64_t minutes);

// Shows one notification as plain text; a failure to show is ignored.
void send_desktop_notification(Notifier& notifier, const std::string& title, const std::string& body);

// The reminders shown in this process. A reminder counts as shown for its record and
// time, so a record moved to a new time is reminded again.
class ReminderLedger {
public:
    // True the first time, when the reminder is to be shown.
    bool first_showing(const Reminder& reminder);

private:
    std::mutex mutex_;
    std::set<std::string> shown_;
};

}  // namespace qalo
