/*
 * Provides a fixed day and short helpers that write tasks, activity and raw SQL, then ask for a
 * brief snapshot of that day. Tests place records relative to the day constant, so their results
 * do not depend on the clock.
 */
#pragma once
#include <string>

#include "matters/matters_fixture.hpp"

namespace qalo::testing {

// A fresh database with shortcuts for the records a brief is made from.
class BriefFixture : public MattersFixture {
public:
    static constexpr std::int64_t day = 1893456000;  // 2030-01-01 00:00 UTC

    void sql(const std::string& statement) {
        db([&](Connection& c) { c.execute_batch(statement); });
    }
    // An omitted due or completion time is stored as NULL. The caller sets updated_at because the
    // order of open tasks depends on it.
    std::int64_t add_task(const std::string& title, const std::string& status, const std::string& priority,
                          std::optional<std::int64_t> due_at, std::int64_t updated_at,
                          std::optional<std::int64_t> completed_at = std::nullopt) {
        return db([&](Connection& c) {
            c.execute("INSERT INTO tasks(title,status,priority,due_at,created_at,updated_at,completed_at) "
                      "VALUES(?1,?2,?3,?4,1,?5,?6)",
                      title, status, priority, due_at, updated_at, completed_at);
            return c.last_insert_rowid();
        });
    }
    void add_activity(std::int64_t timestamp, const std::string& type = "task.created") {
        db([&](Connection& c) {
            c.execute("INSERT INTO activity_events(timestamp,event_type,display_text) VALUES(?1,?2,'x')", timestamp, type);
        });
    }
    // The period is the 24 hours before the day and today is the 24 hours after its start. The two
    // meet at the day constant, so a record at exactly that second can fall in both.
    Json snapshot(const std::string& locale = "zh-CN") {
        return ok("preview_brief_snapshot", {{"date", "2030-01-01"},
                                             {"periodStart", day - 86400},
                                             {"periodEnd", day},
                                             {"todayStart", day},
                                             {"todayEnd", day + 86400},
                                             {"locale", locale}});
    }
};

}  // namespace qalo::testing
