/*
 * Gives the benchmarks a timer, CPU accounting, a scratch directory and a reproducible database.
 * Callers take a Clock time point, pass it to ms_since and can reduce the collected samples with
 * median. The directory from fresh_dir belongs to the caller, who opens a database inside it and
 * removes it afterwards. seed_matters needs the schema in place and the tables still empty,
 * because it refers to works and tasks by the ids they get when numbering starts at 1.
 */
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.hpp"

namespace qalo::bench {

using Clock = std::chrono::steady_clock;

// A new, empty, canonical directory under the system's temporary folder.
inline std::filesystem::path fresh_dir() {
    // mkdtemp overwrites the six X characters in place, so the path must sit in a mutable string
    // of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "qalo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::canonical(pattern);
}

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User and system seconds of RUSAGE_SELF (every thread) or RUSAGE_CHILDREN (children waited for).
inline double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    // Dividing by the double 1e6 keeps the fraction: 2 s and 500,000 µs give 2.5.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Sorts its own copy, so the caller's samples keep their order. With an even count the upper
// middle value is taken, index 2 of 4 samples, without averaging; no samples give 0.0.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

inline constexpr int seeded_rows = 50'000;
inline constexpr int seeded_works = 200;
inline constexpr std::int64_t year_start = 1'704'067'200;  // 2024-01-01

// A large workbench: `seeded_rows` tasks, waiting items, inbox items (half of them
// processed) and calendar events (a tenth without end) over `seeded_works` works, the
// same rows on every run.
inline void seed_matters(Connection& db) {
    std::mt19937_64 random(7);
    // Yields 0 to n - 1 and needs a positive n. A test such as pick(4) != 0 therefore holds for
    // about three rows in four.
    const auto pick = [&](int n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
    db.execute_batch("BEGIN");
    for (int i = 1; i <= seeded_works; ++i) {
        db.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, 'active', 1, 1)",
                   "项目 " + std::to_string(i));
    }
    const char* statuses[] = {"next", "next", "next", "scheduled", "done", "paused"};
    for (int i = 0; i < seeded_rows; ++i) {
        // Drawn once per pass and shared by the task, the waiting item and the event; about a
        // quarter of the passes have no work. The due time below likewise doubles as the waiting
        // item's follow-up time.
        std::optional<std::int64_t> work;
        if (pick(4) != 0) work = 1 + pick(seeded_works);
        std::optional<std::int64_t> due;
        if (pick(3) != 0) due = year_start + pick(31'536'000);
        db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, notes, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, 'normal', ?4, ?5, ?6, ?6)",
                   work, "整理第 " + std::to_string(i) + " 批样本的随访记录", statuses[pick(6)], due,
                   pick(2) == 0 ? std::optional<std::string>() : std::optional<std::string>("补充伦理材料"),
                   year_start + i);
        db.execute("INSERT INTO waiting_items (work_id, title, waiting_for, started_at, follow_up_at, status, "
                   "created_at, updated_at) VALUES (?1, ?2, '王老师', ?3, ?4, ?5, ?3, ?3)",
                   work, "等待第 " + std::to_string(i) + " 份审批", year_start + i, due,
                   pick(3) == 0 ? "resolved" : "open");
        // Kept in a variable so that the three conversion columns are either all filled or all
        // empty. The id i + 1 is that of the task inserted earlier in the same pass.
        const bool processed = pick(2) == 0;
        db.execute("INSERT INTO inbox_items (content, created_at, processed_at, converted_to_type, "
                   "converted_to_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                   "随手记下的第 " + std::to_string(i) + " 条想法", year_start + pick(31'536'000),
                   processed ? std::optional<std::int64_t>(year_start) : std::nullopt,
                   processed ? std::optional<std::string>("task") : std::nullopt,
                   processed ? std::optional<std::int64_t>(i + 1) : std::nullopt);
        const std::int64_t start = year_start + pick(31'536'000);
        db.execute("INSERT INTO calendar_events (work_id, title, start_at, end_at, all_day, kind, location, "
                   "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, 'meeting', '3 楼会议室', 1, 1)",
                   work, "组会 " + std::to_string(i), start,
                   pick(10) == 0 ? std::optional<std::int64_t>() : std::optional(start + 3600));
    }
    db.execute_batch("COMMIT");
    // Gathers table statistics once the rows are in, so SQLite's query planner works from the real
    // sizes.
    db.execute_batch("ANALYZE");
}

}  // namespace qalo::bench
