#pragma once
// Rows for the folder-sync benches. With a stamp per field a record takes 0.9 to 1.7 KB,
// so the mix decides how many rows one state of at most 128 MiB can hold.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "util/hash.hpp"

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

// The floor of an export or first import on this machine, measured beside it: the rows'
// version texts inserted and committed once into a fresh database (one table of the shape
// of sync_row_versions), the state's bytes written to a new file and synced, and that file
// read back through SHA-256. Copies the sync steps make beyond these are theirs.
struct SyncFloor {
    double insert_ms = 0, write_ms = 0, hash_ms = 0;
    double total_ms() const { return insert_ms + write_ms + hash_ms; }
};

// Rows and bytes go through in slices read outside the clock, so the floor holds little.
inline SyncFloor measure_sync_floor(Connection& source, const std::filesystem::path& state_file,
                                    const std::filesystem::path& dir) {
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    SyncFloor floor;
    {
        Connection db = open_database(dir / "floor.db");
        db.execute_batch(
            "CREATE TABLE floor_rows(table_name TEXT NOT NULL,row_key TEXT NOT NULL,row_json TEXT NOT NULL,"
            "field_versions_json TEXT NOT NULL,deleted INTEGER NOT NULL DEFAULT 0,edited_at_ms INTEGER NOT NULL,"
            "device_id TEXT NOT NULL,seq INTEGER NOT NULL,PRIMARY KEY(table_name,row_key))");
        struct Row {
            std::string table, key, row, fields;
        };
        auto start = Clock::now();
        WriteTransaction t = begin_immediate(db);
        floor.insert_ms += ms(start);
        std::string after_table, after_key;
        for (;;) {
            std::vector<Row> rows;
            Statement slice = source.query(
                "SELECT table_name,row_key,row_json,field_versions_json FROM sync_row_versions WHERE "
                "(table_name,row_key)>(?1,?2) ORDER BY table_name,row_key LIMIT 10000",
                after_table, after_key);
            while (slice.step()) {
                rows.push_back({slice.get_text(0), slice.get_text(1), slice.get_text(2), slice.get_text(3)});
            }
            if (rows.empty()) break;
            after_table = rows.back().table;
            after_key = rows.back().key;
            start = Clock::now();
            for (const Row& row : rows) {
                db.execute("INSERT INTO floor_rows(table_name,row_key,row_json,field_versions_json,edited_at_ms,"
                           "device_id,seq) VALUES(?1,?2,?3,?4,1,'device',1)",
                           row.table, row.key, row.row, row.fields);
            }
            floor.insert_ms += ms(start);
        }
        start = Clock::now();
        commit_transaction(t);
        floor.insert_ms += ms(start);
    }
    std::vector<std::filesystem::path> parts{state_file};
    std::error_code ec;
    for (const auto& chunk : std::filesystem::directory_iterator(state_file.parent_path() / "chunks", ec)) {
        parts.push_back(chunk.path());
    }
    const auto copy = dir / "floor-state.json";
    {
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> block(1 << 20);
        for (const auto& part : parts) {
            std::ifstream in(part, std::ios::binary);
            while (fd >= 0 && (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)) {
                const auto start = Clock::now();
                const auto size = static_cast<std::size_t>(in.gcount());
                for (std::size_t done = 0; done < size;) {
                    const ssize_t n = ::write(fd, block.data() + done, size - done);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                floor.write_ms += ms(start);
            }
        }
        const auto start = Clock::now();
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        floor.write_ms += ms(start);
    }
    {
        const auto start = Clock::now();
        std::ifstream in(copy, std::ios::binary);
        Sha256Stream sha;
        std::vector<char> block(65536);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            sha.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
        }
        if (sha.hex().empty()) floor.hash_ms = -1;
        floor.hash_ms += ms(start);
    }
    std::filesystem::remove(copy, ec);
    std::filesystem::remove(dir / "floor.db", ec);
    return floor;
}

// What a first import must write, written once by SQLite itself: every row the import left
// in `imported` (business rows with their indexes and search indexes, the link tables, the
// row versions, the peer rows and the entities) copied into a fresh database in one
// transaction, each table by one INSERT … SELECT (seeded rows replaced). Beside it the state read through SHA-256
// (SyncFloor::hash_ms). What an import costs beyond these is its own.
inline double measure_import_copies_ms(const std::filesystem::path& imported, const std::filesystem::path& dir) {
    using Clock = std::chrono::steady_clock;
    const auto target = dir / "floor-import.db";
    double elapsed = 0;
    {
        Connection db = open_database(target);
        db.execute("ATTACH DATABASE ?1 AS src", imported.string());
        std::vector<std::string> tables{"project_relations", "kol_projects", "sync_entities", "sync_row_versions",
                                        "sync_peer_rows"};
        for (const auto& spec : sync_tables()) tables.emplace_back(spec.table);
        const auto start = Clock::now();
        WriteTransaction t = begin_immediate(db);
        db.execute_batch("PRAGMA defer_foreign_keys=ON");
        for (const auto& table : tables) {
            db.execute_batch(fmt::format("INSERT OR REPLACE INTO main.\"{0}\" SELECT * FROM src.\"{0}\"", table));
        }
        commit_transaction(t);
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        db.execute_batch("DETACH DATABASE src");
    }
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(target.string() + suffix, ec);
    return elapsed;
}

}  // namespace qalo::bench
