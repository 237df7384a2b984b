/*
 * Proves that work left open when the application stopped is closed by recovery and that finished
 * work stays as it was. Each test gets a temporary database seeded with unfinished and finished
 * rows, runs startup_recovery and recover_interrupted_materials on it, and reads the rows back as
 * joined text. The first call settles turns, jobs, analysis runs and reports, the second settles
 * materials, and a failure in the first does not keep the second from working.
 */
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/recovery.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

class Recovery : public ::testing::Test {
protected:
    // Declared before the connection, so it is destroyed after it and the database file is no
    // longer in use when the directory goes.
    testing::TempDir dir;
    Connection c = open_database(dir / "q.db");

    // Turns and jobs get a completed row beside the unfinished ones, to show what recovery must
    // leave alone. Both materials are 'reading' and differ in one point: only material 1 has a
    // segment, which decides between partial and failed.
    void SetUp() override {
        c.execute_batch(R"(
            INSERT INTO qa_sessions (id, title, created_at, updated_at) VALUES (1, 's', 1, 1);
            INSERT INTO qa_turns (session_id, question, scope_json, status, created_at) VALUES
              (1, 'running', '[]', 'running', 1);
            INSERT INTO qa_sessions (id, title, created_at, updated_at) VALUES (2, 's2', 1, 1);
            INSERT INTO qa_turns (session_id, question, scope_json, status, created_at) VALUES
              (2, 'pending', '[]', 'pending', 1);
            INSERT INTO qa_sessions (id, title, created_at, updated_at) VALUES (3, 's3', 1, 1);
            INSERT INTO qa_turns (session_id, question, scope_json, status, created_at, finished_at) VALUES
              (3, 'done', '[]', 'completed', 1, 5);
            INSERT INTO ai_jobs (command, request_key, args_json, status, created_at) VALUES
              ('translate_text', 'k1', '{}', 'running', 1),
              ('translate_text', 'k2', '{}', 'completed', 1);
            INSERT INTO analysis_runs (trigger, status, started_at, created_at) VALUES ('manual', 'running', 1, 1);
            INSERT INTO reports (kind, period_start, period_end, status, created_at, updated_at, generated_at) VALUES
              ('weekly', 0, 10, 'running', 1, 1, NULL);
            INSERT INTO kol_experts (id, name, institution, created_at, updated_at) VALUES (1, 'E', 'I', 1, 1);
            INSERT INTO material_blobs (hash, relative_path, byte_size, media_type, created_at) VALUES
              ('h1', 'blobs/h1', 1, 'text/plain', 1), ('h2', 'blobs/h2', 1, 'text/plain', 1);
            INSERT INTO kol_materials (id, expert_id, blob_hash, filename, status, created_at) VALUES
              (1, 1, 'h1', 'with-text.pdf', 'reading', 1), (2, 1, 'h2', 'no-text.pdf', 'reading', 1);
            INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES
              (1, 0, 'p1', 'kept text', 'extracted_text');
        )");
    }

    // Reads the first row only. A query without a row fails the test and prints its SQL.
    std::string row(const std::string& sql) {
        Statement s = c.query(sql);
        EXPECT_TRUE(s.step()) << sql;
        std::string out;
        // The separator goes before every column but the first, so the values completed and 5
        // become "completed|5", and a null column shows as the word NULL.
        for (int i = 0; i < s.column_count(); ++i) out += (i ? "|" : "") + (s.is_null(i) ? "NULL" : s.get_text(i));
        return out;
    }
};

TEST_F(Recovery, EndsEverythingLeftRunning) {
    startup_recovery(c);
    recover_interrupted_materials(c);
    const std::string turn_text = "interrupted|应用已退出，可重试这一轮。问题和范围已保留。";
    EXPECT_EQ(row("SELECT status, error FROM qa_turns WHERE question = 'running'"), turn_text);
    EXPECT_EQ(row("SELECT status, error FROM qa_turns WHERE question = 'pending'"), turn_text);
    // Tested for presence alone, so the result does not hang on the time of the run.
    EXPECT_EQ(row("SELECT finished_at IS NOT NULL FROM qa_turns WHERE question = 'pending'"), "1");
    EXPECT_EQ(row("SELECT status, finished_at FROM qa_turns WHERE question = 'done'"), "completed|5");
    EXPECT_EQ(row("SELECT status, error FROM ai_jobs WHERE request_key = 'k1'"),
              "interrupted|应用已退出，任务中断。可重新发起；已保存的工作不会丢失。");
    EXPECT_EQ(row("SELECT status, error FROM ai_jobs WHERE request_key = 'k2'"), "completed|NULL");
    EXPECT_EQ(row("SELECT status, error_code, error_message, finished_at IS NOT NULL FROM analysis_runs"),
              "failed|interrupted|应用已退出，分析中断，可重新发起|1");
    // A failed report keeps generated_at null, since nothing was generated.
    EXPECT_EQ(row("SELECT status, error_code, error_message, generated_at FROM reports"),
              "failed|interrupted|应用已退出，报告生成中断，可重新发起|NULL");
    const std::string material_text = "上次读取中断，资料已保存，可重新读取";
    EXPECT_EQ(row("SELECT status, error FROM kol_materials WHERE id = 1"), "partial|" + material_text);
    EXPECT_EQ(row("SELECT status, error FROM kol_materials WHERE id = 2"), "failed|" + material_text);
}

TEST_F(Recovery, SecondRunChangesNothing) {
    startup_recovery(c);
    recover_interrupted_materials(c);
    // In SQL, status || NULL is NULL and group_concat skips it, so coalesce keeps a turn without a
    // finish time in the list. With the time included, a second run that stamped a new one would
    // show up. Materials need no coalesce, as both have an error text by now.
    const std::string before = row("SELECT group_concat(status || coalesce(finished_at, ''), ',') FROM qa_turns") +
                               row("SELECT group_concat(status || error, ',') FROM kol_materials");
    startup_recovery(c);
    EXPECT_EQ(c.changes(), 0);
    recover_interrupted_materials(c);
    EXPECT_EQ(c.changes(), 0);
    EXPECT_EQ(row("SELECT group_concat(status || coalesce(finished_at, ''), ',') FROM qa_turns") +
                  row("SELECT group_concat(status || error, ',') FROM kol_materials"),
              before);
}

TEST_F(Recovery, FailureStopsTheSequenceButNotTheMaterials) {
    // Without this table the jobs step fails. The checks below fix the order around it: turns are
    // already interrupted and stay so, while analysis runs and reports have not been reached and
    // still say running.
    c.execute_batch("DROP TABLE ai_jobs");
    EXPECT_THROW(startup_recovery(c), DbError);
    EXPECT_EQ(row("SELECT status FROM qa_turns WHERE question = 'running'"), "interrupted");
    EXPECT_EQ(row("SELECT status FROM analysis_runs"), "running");
    EXPECT_EQ(row("SELECT status FROM reports"), "running");
    recover_interrupted_materials(c);
    EXPECT_EQ(row("SELECT status FROM kol_materials WHERE id = 1"), "partial");
}

}  // namespace
}  // namespace qalo
