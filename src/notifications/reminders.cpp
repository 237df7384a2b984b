/*
 * Finds what falls due within a time window and turns it into reminder texts, reads the two
 * settings that steer this, and remembers what was shown. A stored lead text becomes seconds in
 * reminder_lead_seconds, the seconds become a window in collect_due_reminders, and ReminderLedger
 * then decides whether a reminder found again is new. Numbers that would overflow stop at the
 * limits of the type.
 */
#include "notifications/reminders.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/desktop.hpp"
#include "util/local_time.hpp"

namespace qalo {
namespace {

constexpr std::int64_t default_lead_minutes = 60;

// The sign of b tells which way the sum overflowed: a positive b can only pass the maximum, a
// negative one the minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

template <typename Build>
void collect(std::vector<Reminder>& out, Connection& connection, std::string_view sql, std::int64_t now,
             std::int64_t end, Build&& build) {
    try {
        Statement rows = connection.query(sql, now, end);
        // Rows are gathered apart and moved to out at the end, so a source that fails halfway adds
        // none of its rows and leaves those of earlier sources alone.
        std::vector<Reminder> found;
        while (rows.step()) found.push_back(build(rows));
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    } catch (const std::exception&) {
        // This source gives nothing this time.
    }
}

}  // namespace

Json to_json(const Reminder& reminder) {
    return Json{{"kind", reminder.kind},
                {"title", reminder.title},
                {"body", reminder.body},
                {"dedupe_key", reminder.dedupe_key}};
}

std::string reminder_time_text(std::int64_t at) { return local_minute_text(at); }

// The result is sorted by time within each source but not across them: waiting items come first,
// then tasks, then events.
std::vector<Reminder> collect_due_reminders(Connection& connection, std::int64_t now, std::int64_t lead_seconds) {
    const std::int64_t end = saturating_add(now, lead_seconds);
    std::vector<Reminder> out;
    if (end < now) return out;  // a negative lead: an empty window
    // BETWEEN includes both ends and drops null times. With now = 1000 and a lead of 3600, items
    // at 1000 and 4600 are found, while one at 999 is already past and is not.
    collect(out, connection,
            "SELECT id, title, waiting_for, follow_up_at FROM waiting_items WHERE status = 'open' "
            "AND follow_up_at BETWEEN ?1 AND ?2 ORDER BY follow_up_at, id",
            now, end, [](const Statement& row) {
                const std::int64_t at = row.get_int(3);
                return Reminder{"waiting", "跟进：" + row.get_text(1),
                                "等待" + row.get_text(2) + "，" + reminder_time_text(at),
                                fmt::format("waiting-{}", row.get_int(0)), at};
            });
    collect(out, connection,
            "SELECT id, title, due_at FROM tasks WHERE status != 'done' AND due_at BETWEEN ?1 AND ?2 "
            "ORDER BY due_at, id",
            now, end, [](const Statement& row) {
                const std::int64_t at = row.get_int(2);
                return Reminder{"task", "任务截止：" + row.get_text(1), reminder_time_text(at),
                                fmt::format("task-{}", row.get_int(0)), at};
            });
    // An event counts when it overlaps the window. With now = 1000, one from 400 to 1000 is
    // listed, but one that began at 400 without an end is not. The reminder carries the start
    // time, so an event under way keeps the same ledger key from tick to tick.
    collect(out, connection,
            "SELECT id, title, start_at FROM calendar_events WHERE start_at <= ?2 "
            "AND (end_at >= ?1 OR (end_at IS NULL AND start_at >= ?1)) ORDER BY start_at, id",
            now, end, [](const Statement& row) {
                const std::int64_t at = row.get_int(2);
                return Reminder{"calendar", "日程：" + row.get_text(1), reminder_time_text(at),
                                fmt::format("calendar-{}", row.get_int(0)), at};
            });
    return out;
}

bool notifications_enabled_from(const std::optional<std::string>& stored) { return !(stored && *stored == "false"); }

// "+15" gives 900 and "-5" gives -300, which collect_due_reminders treats as an empty window.
// Empty text, text with spaces or letters, and digits too large for 64 bits all leave the default,
// 3600 seconds.
std::int64_t reminder_lead_seconds(const std::optional<std::string>& stored) {
    std::int64_t minutes = default_lead_minutes;
    if (stored) {
        std::string_view number = *stored;
        std::string_view digits = number;
        // The digits are checked behind one sign of either kind. Without this check "+-5" would
        // lose its plus below and be parsed as -5.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);  // from_chars takes '-' only
        std::int64_t parsed = 0;
        const bool all_digits =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (all_digits) {
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
            if (error == std::errc() && end == number.data() + number.size()) minutes = parsed;
        }
    }
    std::int64_t seconds = 0;
    // A number of minutes can fit while its seconds do not; the result then stops at the limit on
    // the same side.
    if (__builtin_mul_overflow(minutes, std::int64_t{60}, &seconds)) {
        return minutes > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return seconds;
}

// Keeps the lead between one minute and one day: 0 becomes 1 and 2000 becomes 1440.
// reminder_lead_seconds does not apply this limit.
std::int64_t clamp_reminder_lead_minutes(std::int64_t minutes) { return std::clamp<std::int64_t>(minutes, 1, 1440); }

void send_desktop_notification(Notifier& notifier, const std::string& title, const std::string& body) {
    try {
        notifier.notify(title, body);
    } catch (const std::exception&) {
        // Not retried: the reminder counts as shown.
    }
}

bool ReminderLedger::first_showing(const Reminder& reminder) {
    // A task 7 due at 1000 has the key "task-7@1000"; moved to 2000 it gets a new key and is shown
    // again.
    const std::string key = fmt::format("{}@{}", reminder.dedupe_key, reminder.at);
    std::lock_guard lock(mutex_);
    // Looking up and recording are one step under the lock, so of two threads asking about the
    // same reminder just one gets true.
    return shown_.insert(key).second;
}

}  // namespace qalo
