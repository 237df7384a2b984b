/*
 * Checks how due reminders are collected, worded and shown, on three levels: the collecting
 * function run on rows inserted by SQL, the service ticked by hand on a manual clock, and the
 * commands that check now or change the settings. Results are read from the returned list or from
 * the notifier's record of what it showed. Most cases hang on one fixed instant and time zone, so
 * windows and texts can be given exactly; the check-now command reads the real clock, so its rows
 * are placed relative to that.
 */
#include <gtest/gtest.h>

#include <limits>

#include "matters/matters_fixture.hpp"
#include "notifications/reminder_service.hpp"
#include "support/manual_clock.hpp"

namespace qalo {
namespace {

// 2025-06-08 10:00 in Shanghai.
constexpr std::int64_t ten = 1'749'348'000;
// Due times and leads are in seconds, while the stored lead setting is in minutes.
constexpr std::int64_t hour = 3'600;

// The zone is pinned because reminder texts show local time: the instant above would read 02:00 in
// UTC. The row helpers take an optional time, so a row without a date can be stored as well.
class RemindersTest : public ::testing::Test, public testing::MattersFixture {
protected:
    RemindersTest() { zone.set("TZ", "Asia/Shanghai"); }

    void waiting(const std::string& title, std::optional<std::int64_t> follow_up, const char* status = "open") {
        db([&](Connection& c) {
            c.execute("INSERT INTO waiting_items (title, waiting_for, started_at, follow_up_at, status, created_at, "
                      "updated_at) VALUES (?1, '张老师', 1, ?2, ?3, 1, 1)",
                      title, follow_up, status);
        });
    }
    void task(const std::string& title, std::optional<std::int64_t> due, const char* status = "next") {
        db([&](Connection& c) {
            c.execute("INSERT INTO tasks (title, status, priority, due_at, created_at, updated_at) "
                      "VALUES (?1, ?2, 'normal', ?3, 1, 1)",
                      title, status, due);
        });
    }
    void event(const std::string& title, std::int64_t start, std::optional<std::int64_t> end) {
        db([&](Connection& c) {
            c.execute("INSERT INTO calendar_events (title, start_at, end_at, all_day, kind, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, 0, 'meeting', 1, 1)",
                      title, start, end);
        });
    }
    std::vector<std::string> due_titles(std::int64_t now, std::int64_t lead) {
        std::vector<std::string> out;
        for (const Reminder& r : db([&](Connection& c) { return collect_due_reminders(c, now, lead); })) {
            out.push_back(r.title);
        }
        return out;
    }
    // Copies the messages under the notifier's mutex, so a test can compare them without holding
    // the lock.
    std::vector<std::string> shown() {
        std::lock_guard lock(app.notifier_.mutex);
        std::vector<std::string> out;
        for (const auto& [title, body] : app.notifier_.shown) out.push_back(title + " | " + body);
        return out;
    }

    testing::EnvGuard zone;
};

// The window includes both ends: with a lead of 3600, a row at now or at now + 3600 counts, and
// one second outside either end does not. Events differ, as one that began before now still counts
// until its end has passed. Without an end, the start itself has to lie in the window.
TEST_F(RemindersTest, CollectsWhatFallsDueInTheWindow) {
    waiting("at now", ten);
    waiting("at the end", ten + hour);
    waiting("a second early", ten - 1);
    waiting("a second late", ten + hour + 1);
    waiting("resolved", ten + 60, "resolved");
    waiting("undated", std::nullopt);
    task("doing", ten + 600, "doing");
    task("done", ten + 600, "done");
    event("under way", ten - hour, ten + hour);
    event("ended", ten - 2 * hour, ten - 1);
    event("open-ended, long begun", ten - 30 * 24 * hour, std::nullopt);
    event("open-ended, starting", ten + 1'800, std::nullopt);
    // Waiting items come first, then tasks, then events, whatever their times: the event under way
    // began before everything else listed and still follows the task.
    EXPECT_EQ(due_titles(ten, hour),
              (std::vector<std::string>{"跟进：at now", "跟进：at the end", "任务截止：doing", "日程：under way",
                                        "日程：open-ended, starting"}));
    // A negative lead puts the end of the window before now, and then even the event under way is
    // left out.
    EXPECT_TRUE(due_titles(ten, -300).empty());
}

// An event's text gives its start, here 09:00, although that is already past. Markup in a title
// goes through unchanged. The keys end in 1 because each row is the first in its own table.
TEST_F(RemindersTest, TextsShowTheLocalDateAndTime) {
    waiting("回复 <b>邮件</b>", ten + 600);
    task("交稿", ten + 1'200);
    event("组会", ten - 3'600, ten + 3'600);
    Json list = Json::array();
    for (const Reminder& r : db([](Connection& c) { return collect_due_reminders(c, ten, hour); })) {
        list.push_back(to_json(r));
    }
    EXPECT_EQ(list, Json::parse(R"([
        {"kind":"waiting","title":"跟进：回复 <b>邮件</b>","body":"等待张老师，2025-06-08 10:10","dedupe_key":"waiting-1"},
        {"kind":"task","title":"任务截止：交稿","body":"2025-06-08 10:20","dedupe_key":"task-1"},
        {"kind":"calendar","title":"日程：组会","body":"2025-06-08 09:00","dedupe_key":"calendar-1"}])"));
}

// The stored text is whole minutes with an optional sign, so "-5" gives -300. Spaces, fractions, a
// lone sign, a missing value or a number too large for 64 bits give the default of 3600. The
// largest 64-bit value does parse, but times 60 it would overflow, so the result stays at the
// maximum.
TEST(ReminderSettings, ReadStoredTexts) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::optional<std::string> stored;
        std::int64_t seconds;
    } leads[] = {
        {"30", 1'800},  {"+30", 1'800}, {"-5", -300},  {" 30", 3'600}, {"30 ", 3'600}, {"30.5", 3'600},
        {"", 3'600},    {"abc", 3'600}, {"+", 3'600},  {"+-5", 3'600}, {std::nullopt, 3'600},
        {"99999999999999999999", 3'600}, {"9223372036854775807", max},
    };
    for (const auto& c : leads) EXPECT_EQ(reminder_lead_seconds(c.stored), c.seconds) << c.stored.value_or("(none)");
    // A missing value means enabled, and the match is case-sensitive: "False" does not switch
    // notifications off.
    EXPECT_TRUE(notifications_enabled_from(std::nullopt));
    EXPECT_TRUE(notifications_enabled_from("False"));
    EXPECT_FALSE(notifications_enabled_from("false"));
}

// The second tick, 30 seconds later, finds the task still inside the window and must stay silent.
// The dedupe key holds just the kind and row id, so it can't by itself tell a moved task from one
// already shown.
TEST_F(RemindersTest, TheLoopShowsEachReminderOnceForItsTime) {
    testing::ManualClock clock(ten);
    ReminderService service(state.db, state.reminders, app.notifier_, clock);
    task("交稿", ten + 600);
    service.tick();
    clock.advance(30);
    service.tick();
    EXPECT_EQ(shown(), (std::vector<std::string>{"任务截止：交稿 | 2025-06-08 10:10"}));

    // Moved to a new time: reminded again for it.
    db([](Connection& c) { c.execute("UPDATE tasks SET due_at = ?1", ten + 1'800); });
    service.tick();
    EXPECT_EQ(shown().back(), "任务截止：交稿 | 2025-06-08 10:30");
    EXPECT_EQ(shown().size(), 2u);
}

// The task is 120 minutes away, outside the default 60 but inside the stored 180. One service
// object sees both settings change, so it can't keep the values it started with. The silent tick
// must not mark the task as shown, or the second tick would show nothing.
TEST_F(RemindersTest, TheLoopFollowsTheSettingsOnEveryTick) {
    testing::ManualClock clock(ten);
    ReminderService service(state.db, state.reminders, app.notifier_, clock);
    task("far", ten + 2 * hour);
    ok("set_notifications_enabled", {{"enabled", false}});
    ok("app_settings_set", {{"key", "reminder_lead_minutes"}, {"value", "180"}});
    service.tick();
    EXPECT_TRUE(shown().empty());
    ok("set_notifications_enabled", {{"enabled", true}});
    service.tick();
    EXPECT_EQ(shown().size(), 1u);
}

// The command uses the real clock, so the rows sit well away from the limits: 600 seconds is
// inside the hour and 7200 outside, even if the test runs slowly. It works with notifications off
// and shows the same task again on a second call, unlike the loop.
TEST_F(RemindersTest, CheckNowShowsTheNextHourWhateverTheSettings) {
    EXPECT_EQ(ok("check_reminders_now"), Json::array());
    const std::int64_t now = unix_now();
    task("soon", now + 600);
    task("later", now + 2 * hour);
    ok("set_notifications_enabled", {{"enabled", false}});
    const Json list = ok("check_reminders_now");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["title"], "任务截止：soon");
    EXPECT_EQ(shown().size(), 1u);
    ok("check_reminders_now");
    EXPECT_EQ(shown().size(), 2u);
}

TEST_F(RemindersTest, SettingCommandsStoreTheirTexts) {
    EXPECT_EQ(ok("set_notifications_enabled", {{"enabled", false}}), false);
    EXPECT_EQ(ok("app_settings_get", {{"key", "notifications_enabled"}}), "false");
    // Minutes are held to 1 through 1440, a full day. The command returns the clamped number, so a
    // caller given 1440 for 5000 knows what was stored.
    const std::pair<std::int64_t, std::int64_t> clamps[] = {{0, 1}, {-7, 1}, {30, 30}, {5'000, 1'440}};
    for (const auto& [given, stored] : clamps) {
        EXPECT_EQ(ok("set_reminder_lead_minutes", {{"minutes", given}}), stored);
        EXPECT_EQ(ok("app_settings_get", {{"key", "reminder_lead_minutes"}}), std::to_string(stored));
    }
}

// Checking without a database counts as success with an empty list, while changing a setting is an
// error, since it could not be kept. A tick must also get through without throwing.
TEST(RemindersWithoutDatabase, ShowNothingAndRefuseSettings) {
    testing::CommandFixture fixture(false);
    EXPECT_EQ(fixture.invoke("check_reminders_now"), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(fixture.invoke("set_notifications_enabled", {{"enabled", true}}), (Json{{"error", "数据库未初始化"}}));
    testing::ManualClock clock(ten);
    ReminderService(fixture.state.db, fixture.state.reminders, fixture.app.notifier_, clock).tick();
    EXPECT_TRUE(fixture.app.notifier_.shown.empty());
}

}  // namespace
}  // namespace qalo
