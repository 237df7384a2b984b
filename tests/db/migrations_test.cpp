/*
 * Tests how a database file reaches the current schema, whether it is new, partly migrated,
 * already current or marked by a later version. Older states are made by running a prefix of the
 * built-in migrations on a raw connection; opening the file normally then has to finish the job.
 * Rows in schema_migrations record what has run, and several tests alter their time stamps or
 * remove a row to see what the next opening does. The later tests cover the temporary build of a
 * new file and the triggers that capture changes for sync.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// The tables, views and named indexes and triggers a complete schema holds.
const char* const expected_tables[] = {
    "workspaces", "works", "resume_points", "work_file_refs", "tasks", "waiting_items", "inbox_items",
    "calendar_events", "activity_events", "daily_briefs", "provider_settings", "app_settings",
    "workspace_file_state", "provider_models", "ai_task_routes", "work_workspace_links", "document_index",
    "cache_entries", "analysis_schedule_state", "analysis_runs", "ai_proposals", "daily_activity_rollups",
    "storage_cleanup_runs", "reports", "report_schedule_state", "classification_memories", "ai_jobs",
    "cognition_entries", "review_decisions", "proposal_receipts", "capture_context", "ai_efficiency_state",
    "qa_sessions", "qa_turns", "kol_experts", "kol_projects", "kol_notes", "kol_drafts", "kol_insights",
    "kol_actions", "knowledge_deleted_sources", "material_blobs", "kol_materials", "material_segments",
    "material_readings", "material_import_journal", "material_search", "sync_local_state", "sync_entities",
    "sync_row_versions", "sync_outbox", "sync_applied", "sync_conflicts", "sync_peer_rows", "sync_devices",
    "sync_checkpoints", "sync_workspace_bindings", "sync_feedback_events", "ai_readable_documents",
    "sync_pending_edits", "secretary_rounds", "secretary_proposal_scopes", "ai_proposal_outcomes",
    "manual_completion_receipts", "project_relations", "analysis_run_requests", "weixin_binding",
    "weixin_receipts", "analysis_outputs", "material_notes", "schema_migrations",
};

// Checked for presence only, so triggers not listed here, such as the sync_capture_ ones, don't
// fail the test.
const char* const expected_triggers[] = {
    "workspace_link_added", "workspace_last_link_removed", "workspace_disable_guard", "workspace_delete_guard",
    "workspace_monitor_retired", "works_revision", "weixin_menu_revoke",
};

// Stands in for an older program that knew only the first count migrations. The count must not
// exceed the number of built-in ones, since the range is not checked.
std::vector<Migration> first(std::size_t count) {
    const auto all = builtin_migrations();
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::set<std::string> names_of(Connection& c, const char* type) {
    std::set<std::string> out;
    Statement s = c.query("SELECT name FROM sqlite_master WHERE type = ?1", type);
    while (s.step()) out.insert(s.get_text(0));
    return out;
}

std::vector<std::pair<std::int64_t, std::string>> applied(Connection& c) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    Statement s = c.query("SELECT version, name FROM schema_migrations ORDER BY version");
    while (s.step()) out.emplace_back(s.get_int(0), s.get_text(1));
    return out;
}

// Only the path is prepared; the file doesn't exist until a test opens it, which lets each test
// choose how it is created. The path is built from dir and so must be declared after it.
class Migrations : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path path = dir / "qalo-desktop.db";
};

TEST_F(Migrations, FreshFileGetsTheWholeSchema) {
    Connection c = open_database(path);
    const auto rows = applied(c);
    ASSERT_EQ(rows.size(), 42u);
    const auto builtin = builtin_migrations();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Compared by position: the query orders by version, so the built-in list must be in
        // ascending order as well.
        EXPECT_EQ(rows[i].first, builtin[i].version);
        EXPECT_EQ(rows[i].second, builtin[i].name);
    }
    EXPECT_EQ(rows.front().second, "init");
    EXPECT_EQ(rows.back().second, "material_notes");
    const auto tables = names_of(c, "table");
    // Extra tables are tolerated here; the comparison of a fresh and a stepped file below is the
    // strict one.
    for (const char* table : expected_tables) EXPECT_TRUE(tables.count(table)) << table;
    const auto triggers = names_of(c, "trigger");
    for (const char* trigger : expected_triggers) EXPECT_TRUE(triggers.count(trigger)) << trigger;
    EXPECT_TRUE(names_of(c, "view").count("invalid_project_relations"));
    EXPECT_EQ(c.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(c.query_int("PRAGMA synchronous"), 2);  // the migrations' relaxed commits end with them
    EXPECT_FALSE(c.query("PRAGMA foreign_key_check").step());
    // Seeded rows.
    EXPECT_EQ(c.query_text("SELECT value FROM app_settings WHERE key = 'cache_limit_bytes'"), "2147483648");
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM app_settings WHERE key = 'cache_last_auto_cleanup_at' AND value IS NULL"), 1);
    // These tables hold a single state row with id 1, which must exist from the start.
    for (const char* single : {"analysis_schedule_state", "report_schedule_state", "ai_efficiency_state", "sync_local_state"}) {
        EXPECT_EQ(c.query_int(std::string("SELECT COUNT(*) FROM ") + single + " WHERE id = 1"), 1) << single;
    }
}

// The seed rows of a new file are made when it is made: its own device id, its own time.
TEST_F(Migrations, EachNewFileGetsItsOwnDeviceIdAndTimes) {
    const auto device_of = [](Connection& c) { return *c.query_text("SELECT device_id FROM sync_local_state"); };
    Connection a = open_database(path);
    Connection b = open_database(dir / "other.db");
    EXPECT_NE(device_of(a), device_of(b));
    // The id is 32 lower-case hexadecimal digits, and the next line rejects any other character.
    EXPECT_EQ(device_of(a).size(), 32u);
    EXPECT_EQ(device_of(a).find_first_not_of("0123456789abcdef"), std::string::npos);
    // The oldest stamp must be at most a minute old, so times baked into a prepared copy of the
    // database would be caught.
    EXPECT_GE(*a.query_int("SELECT MIN(updated_at) FROM app_settings"), unix_now() - 60);
    EXPECT_EQ(a.query_text("SELECT typeof(created_at) FROM sync_local_state"), "integer");
}

TEST_F(Migrations, UpToDateDatabaseIsLeftAlone) {
    { open_database(path); }
    std::vector<std::pair<std::int64_t, std::string>> before;
    std::int64_t applied_sum = 0;
    {
        Connection c = open_database(path);
        before = applied(c);
        // The value 7 is a mark no real stamp would have: if opening rewrote any of the 42 rows,
        // their sum would no longer be 42 × 7 = 294.
        c.execute("UPDATE schema_migrations SET applied_at = 7");
        applied_sum = *c.query_int("SELECT SUM(applied_at) FROM schema_migrations");
    }
    Connection c = open_database(path);
    EXPECT_EQ(applied(c), before);
    EXPECT_EQ(c.query_int("SELECT SUM(applied_at) FROM schema_migrations"), applied_sum);
}

TEST_F(Migrations, PartialDatabaseReceivesOnlyTheMissingVersions) {
    {
        Connection c = Connection::open_raw(path, 0x46);
        run_migrations(c, first(24));
        EXPECT_EQ(schema_version(c), 24);
        // Marks the 24 versions already applied, so that afterwards the old rows can be told from
        // those the opening adds.
        c.execute("UPDATE schema_migrations SET applied_at = 1");
    }
    Connection c = open_database(path);
    EXPECT_EQ(schema_version(c), 42);
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 1"), 24);
    // The lowest version without the mark is 25, so none of the earlier ones ran a second time.
    EXPECT_EQ(c.query_int("SELECT MIN(version) FROM schema_migrations WHERE applied_at <> 1"), 25);
    EXPECT_TRUE(names_of(c, "table").count("project_relations"));
}

TEST_F(Migrations, FailingScriptLeavesNoTrace) {
    Connection c = Connection::open_raw(path, 0x46);
    std::vector<Migration> list = first(2);
    // A script that creates a table and then one that exists already.
    list.push_back(Migration{3, "broken", "CREATE TABLE half_done (x); CREATE TABLE works (id INTEGER);"});
    try {
        run_migrations(c, list);
        FAIL() << "the broken script ran";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbError::Kind::Sqlite);
        EXPECT_TRUE(std::string(e.what()).starts_with("sqlite error: ")) << e.what();
    }
    // Versions 1 and 2 stay: each migration stands by itself, and a failure costs only the one
    // that failed.
    EXPECT_EQ(schema_version(c), 2);
    EXPECT_FALSE(names_of(c, "table").count("half_done"));
    EXPECT_FALSE(c.in_transaction());
}

TEST_F(Migrations, UnknownLaterVersionIsIgnored) {
    {
        Connection c = open_database(path);
        // Imitates a file used by a newer program. schema_version reports the highest row, hence
        // 1000, while the count is the 42 known versions plus this one.
        c.execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (1000, 'future', 0)");
    }
    Connection c = open_database(path);
    EXPECT_EQ(schema_version(c), 1000);
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM schema_migrations"), 43);
}

TEST_F(Migrations, SeedKeepsAnExistingSetting) {
    Connection c = Connection::open_raw(path, 0x46);
    run_migrations(c, first(5));
    // Stored after version 5 and before the rest run, so the migration that seeds this key meets a
    // value the user has already chosen and must not replace it.
    c.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('cache_limit_bytes', '5', 0)");
    run_migrations(c);
    EXPECT_EQ(c.query_text("SELECT value FROM app_settings WHERE key = 'cache_limit_bytes'"), "5");
}

// Every schema object with its text, and every row that is not a time stamp.
std::vector<std::string> schema_and_rows(Connection& c) {
    std::vector<std::string> out;
    // SQLite stores no text for the indexes it makes itself; without COALESCE the null would turn
    // the whole joined line into null.
    Statement s = c.query("SELECT type || ' ' || name || ' ' || tbl_name || ' ' || COALESCE(sql, '') FROM "
                          "sqlite_master ORDER BY type, name");
    while (s.step()) out.push_back(s.get_text(0));
    std::vector<std::string> tables;
    Statement t = c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (t.step()) tables.push_back(t.get_text(0));
    for (const std::string& table : tables) {
        out.push_back(table + " rows " + std::to_string(*c.query_int("SELECT COUNT(*) FROM \"" + table + "\"")));
    }
    for (const char* rows : {"SELECT key || '=' || COALESCE(value, 'NULL') FROM app_settings ORDER BY key",
                             "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"}) {
        Statement r = c.query(rows);
        while (r.step()) out.push_back(r.get_text(0));
    }
    return out;
}

// A new file is built by its own path (a temporary file moved into place); a stored
// database climbs one version per opening. Both must end with the same schema.
TEST_F(Migrations, NewFileAndStepByStepUpgradeEndAlike) {
    const auto stepped_path = dir / "stepped.db";
    // Stops one version short: 41 openings apply versions 1 to 41, one each, and the normal
    // opening after the loop applies the last.
    for (std::size_t version = 1; version < builtin_migrations().size(); ++version) {
        Connection c = Connection::open_raw(stepped_path, 0x8046);
        // A raw connection doesn't get the settings open_database makes, so the log mode and
        // foreign key checks a stored database would have are set by hand.
        c.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON");
        run_migrations(c, first(version));
    }
    Connection stepped = open_database(stepped_path);
    Connection fresh = open_database(path);
    const auto expected = schema_and_rows(stepped);
    const auto got = schema_and_rows(fresh);
    // Guards the two loops below, which would pass without comparing anything if both lists came
    // back empty.
    EXPECT_GT(expected.size(), 400u);
    // Looked up in both directions, so the report names each missing or extra object instead of
    // only saying that the lists differ.
    for (const std::string& line : expected) {
        EXPECT_TRUE(std::find(got.begin(), got.end(), line) != got.end()) << "missing: " << line;
    }
    for (const std::string& line : got) {
        EXPECT_TRUE(std::find(expected.begin(), expected.end(), line) != expected.end()) << "extra: " << line;
    }
    EXPECT_EQ(fresh.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(fresh.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(fresh.query("PRAGMA foreign_key_check").step());
    // Nothing of the build is left beside the database.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // The log and shared-memory files beside a database share its name as a prefix and pass. A
        // leftover build starts with a dot and fails.
        EXPECT_TRUE(name.starts_with("qalo-desktop.db") || name.starts_with("stepped.db")) << name;
    }
}

// Installing again keeps the triggers that already capture the current columns.
TEST_F(Migrations, CurrentCaptureTriggersAreNotMadeAgain) {
    Connection c = open_database(path);
    const auto rows = [&] {
        // The row ids make a replaced trigger visible even if its text is the same. The inner
        // ORDER BY keeps the joined string in the same order for both readings.
        return c.query_text("SELECT group_concat(rowid || name) FROM (SELECT rowid, name FROM sqlite_master WHERE "
                            "type = 'trigger' AND name GLOB 'sync_capture_*' ORDER BY name)");
    };
    const auto before = rows();
    install_sync_capture_triggers(c);
    EXPECT_EQ(rows(), before);
}

// A database upgraded while its capture triggers were never remade holds triggers that
// leave version 24's columns out: the next opening replaces them.
TEST_F(Migrations, StaleCaptureTriggersOfAnUpgradedDatabaseAreMadeAgain) {
    std::string current;
    {
        Connection c = open_database(path);
        // The current text is kept as the reference. The assertion after it makes sure the trigger
        // exists and mentions expert_id, as an empty text would make the final comparison
        // worthless.
        current = c.query_text("SELECT sql FROM sqlite_master WHERE name = 'sync_capture_qa_turns_INSERT'").value_or("");
        ASSERT_NE(current.find("NEW.\"expert_id\""), std::string::npos);
        c.execute_batch("DROP TRIGGER sync_capture_qa_turns_INSERT; "
                        "CREATE TRIGGER sync_capture_qa_turns_INSERT AFTER INSERT ON qa_turns BEGIN SELECT 1; END; "
                        "DELETE FROM schema_migrations WHERE version = 36");
    }
    Connection c = open_database(path);
    EXPECT_EQ(schema_version(c), 42);
    EXPECT_EQ(c.query_text("SELECT sql FROM sqlite_master WHERE name = 'sync_capture_qa_turns_INSERT'"), current);
}

// A build cut short by a crash leaves its temporary files; the next build removes those old
// enough that no opening can still be making them.
TEST_F(Migrations, AbandonedBuildsBesideANewFileAreRemoved) {
    // Four leftovers, two of which should go: an old build of this database and its log. The third
    // is too recent, and the fourth is old but belongs to another database.
    const auto old_build = dir / ".qalo-desktop.db.partial-old";
    const auto old_log = dir / ".qalo-desktop.db.partial-old-wal";
    const auto recent_build = dir / ".qalo-desktop.db.partial-recent";
    const auto other = dir / ".other.db.partial-old";
    // Each stream is a temporary that closes at once, so no later write can disturb the times set
    // below.
    for (const auto& file : {old_build, old_log, recent_build, other}) std::ofstream(file) << "x";
    const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // The recent build keeps its present time; a build younger than the age limit may still be in
    // use by another opening.
    for (const auto& file : {old_build, old_log, other}) std::filesystem::last_write_time(file, hour_ago);
    // The path itself doesn't exist yet, so this opening makes a new file, which is when the
    // cleanup runs.
    Connection c = open_database(path);
    EXPECT_FALSE(std::filesystem::exists(old_build));
    EXPECT_FALSE(std::filesystem::exists(old_log));
    EXPECT_TRUE(std::filesystem::exists(recent_build));
    EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace qalo
