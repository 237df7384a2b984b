#pragma once
// Rows for the folder-sync benches. With a stamp per field a record takes 0.9 to 1.7 KB,
// so the mix decides how many rows one state of at most 128 MiB can hold.
#include <string>

#include <fmt/format.h>

#include "db/connection.hpp"

namespace qalo::bench {

// How the rows of a sync bench spread over the synced tables.
enum class SyncMix {
    // A fifth works, three fifths their tasks, a fifth events: about 1.5 KB a record, so
    // 100,000 rows pass the cap.
    work_heavy,
    // Per 100 rows: 1 work, 25 tasks, 8 waiting items, 12 events, 24 inbox items and 30
    // activity events (the log grows fastest), the way a workbench fills over the years.
    workbench,
    // Per 100 rows: 1 work, 10 tasks, 49 inbox items and 40 activity events: what fits the
    // cap when stamps carry real 36-character device ids.
    capture_heavy,
};

struct SyncFill {
    int works = 0;
    int tasks = 0;
};

inline SyncFill fill_sync_rows(Connection& db, int rows, SyncMix mix) {
    WriteTransaction t = begin_immediate(db);
    // Shares per 100 rows of works, tasks, waiting items, events and inbox items; activity
    // events take the rest.
    const int shares[3][5] = {{20, 60, 0, 20, 0}, {1, 25, 8, 12, 24}, {1, 10, 0, 0, 49}};
    const auto& share = shares[static_cast<int>(mix)];
    const int works = rows * share[0] / 100;
    const int tasks = rows * share[1] / 100;
    const int waiting = rows * share[2] / 100;
    const int events = rows * share[3] / 100;
    const int inbox = rows * share[4] / 100;
    const int activity = rows - works - tasks - waiting - events - inbox;
    for (int i = 1; i <= works; ++i) {
        db.execute("INSERT INTO works(id,title,summary,created_at,updated_at) VALUES(?1,?2,?3,1,1)", i,
                   fmt::format("项目 {}", i), std::string(60, 's'));
    }
    for (int i = 1; i <= tasks; ++i) {
        db.execute("INSERT INTO tasks(id,work_id,title,notes,status,created_at,updated_at) VALUES(?1,?2,?3,?4,'next',1,1)",
                   i, 1 + i % works, fmt::format("任务 {}", i), std::string(40, 'n'));
    }
    for (int i = 1; i <= waiting; ++i) {
        db.execute("INSERT INTO waiting_items(id,work_id,title,waiting_for,started_at,created_at,updated_at) "
                   "VALUES(?1,?2,?3,'王老师',1,1,1)",
                   i, 1 + i % works, fmt::format("等待第 {} 份审批", i));
    }
    for (int i = 1; i <= events; ++i) {
        db.execute("INSERT INTO calendar_events(id,work_id,title,start_at,end_at,created_at,updated_at) "
                   "VALUES(?1,?2,?3,100,200,1,1)",
                   i, 1 + i % works, fmt::format("会议 {}", i));
    }
    for (int i = 1; i <= inbox; ++i) {
        db.execute("INSERT INTO inbox_items(id,content,created_at) VALUES(?1,?2,1)", i,
                   fmt::format("随手记下的第 {} 条想法", i));
    }
    for (int i = 1; i <= activity; ++i) {
        db.execute("INSERT INTO activity_events(id,timestamp,event_type,work_id,entity_type,entity_id,display_text) "
                   "VALUES(?1,?2,'task.created',?3,'task',?4,?5)",
                   i, 1'700'000'000 + i, 1 + i % works, 1 + i % tasks, fmt::format("新建任务 {}", i));
    }
    commit_transaction(t);
    return {works, tasks};
}

}  // namespace qalo::bench
