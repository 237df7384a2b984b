#include "db/migrations.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "util/embedded.hpp"
#include "util/time.hpp"

namespace qalo {

std::span<const EmbeddedFile> embedded_migration_scripts();
std::span<const EmbeddedFile> embedded_current_schema();

namespace {

// "0007_decisions_reports.sql" -> {7, "decisions_reports"}
Migration parse_entry(const EmbeddedFile& file) {
    const std::string_view name = file.name;
    const auto underscore = name.find('_');
    const auto dot = name.rfind(".sql");
    std::int64_t version = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + underscore, version);
    if (underscore == std::string_view::npos || dot == std::string_view::npos || ec != std::errc() ||
        end != name.data() + underscore) {
        throw std::logic_error("bad migration file name");
    }
    return Migration{version, name.substr(underscore + 1, dot - underscore - 1), file.data};
}

std::vector<Migration> load_builtin() {
    std::vector<Migration> out;
    for (const EmbeddedFile& file : embedded_migration_scripts()) out.push_back(parse_entry(file));
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return out;
}

constexpr std::string_view migrations_table =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)";

// A file without any schema: the schema the built-in migrations end in, in one
// transaction, every version recorded. Replaying 36 scripts parses the schema again at
// each ALTER; this parses each statement once. False (nothing done) for any other file
// or list of migrations.
bool create_current_schema(Connection& connection, std::span<const Migration> migrations) {
    const auto snapshot = embedded_current_schema();
    if (migrations.empty() || migrations.data() != builtin_migrations().data() || snapshot.empty()) return false;
    const std::string_view script = snapshot.front().data;
    if (!script.starts_with("-- version " + std::to_string(migrations.back().version) + "\n")) return false;
    WriteTransaction transaction(connection, "BEGIN IMMEDIATE");
    if (connection.query_int("SELECT count(*) FROM sqlite_master").value_or(1) != 0) return false;
    connection.execute_batch(migrations_table);
    connection.execute_batch(script);
    const std::int64_t now = unix_now();
    for (const Migration& migration : migrations) {
        connection.execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)",
                           migration.version, migration.name, now);
    }
    transaction.commit();
    return true;
}

void apply(Connection& connection, const Migration& migration) {
    // One transaction per script: a failing script leaves no trace of its version.
    WriteTransaction transaction(connection, "BEGIN DEFERRED");
    connection.execute_batch(migration.script);
    connection.execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)",
                       migration.version, migration.name, unix_now());
    transaction.commit();
}

// The versions a file made by an older program lacks, in order.
void apply_missing(Connection& connection, std::span<const Migration> migrations) {
    connection.execute_batch(migrations_table);
    for (const Migration& migration : migrations) {
        const auto applied = connection.query_int(
            "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)", migration.version);
        if (applied.value_or(0) == 0) apply(connection, migration);
    }
}

// Derived tables hold nothing of their own: when a piece of one is missing (a restored
// or hand-repaired file), its script runs again and rebuilds it from the source rows.
struct DerivedSchema {
    std::string_view migration;
    std::string_view objects;  // JSON array of its table and trigger names
};
constexpr DerivedSchema derived_schemas[] = {
    {"search_leg_indexes",
     R"(["works_search","works_search_insert","works_search_delete","works_search_update",)"
     R"("tasks_search","tasks_search_insert","tasks_search_delete","tasks_search_update",)"
     R"("waiting_items_search","waiting_items_search_insert","waiting_items_search_delete",)"
     R"("waiting_items_search_update","calendar_events_search","calendar_events_search_insert",)"
     R"("calendar_events_search_delete","calendar_events_search_update","inbox_items_search",)"
     R"("inbox_items_search_insert","inbox_items_search_delete","inbox_items_search_update",)"
     R"("resume_points_search","resume_points_search_insert","resume_points_search_delete",)"
     R"("resume_points_search_update","work_file_refs_search","work_file_refs_search_insert",)"
     R"("work_file_refs_search_delete","work_file_refs_search_update","activity_text_search",)"
     R"("activity_text_search_insert","activity_text_search_delete","activity_text_search_update"])"},
};

void rebuild_missing_derived(Connection& connection, std::span<const Migration> migrations) {
    for (const DerivedSchema& derived : derived_schemas) {
        const auto migration = std::find_if(migrations.begin(), migrations.end(),
                                            [&](const Migration& m) { return m.name == derived.migration; });
        if (migration == migrations.end()) continue;
        const auto missing = connection.query_int(
            "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1) AND EXISTS(SELECT 1 FROM "
            "json_each(?2) WHERE value NOT IN (SELECT name FROM sqlite_master WHERE type IN ('table', 'trigger')))",
            migration->version, derived.objects);
        if (missing.value_or(0) == 0) continue;
        WriteTransaction transaction(connection, "BEGIN DEFERRED");
        connection.execute_batch(migration->script);
        transaction.commit();
    }
}

// One query for the common case: every version of the list recorded (versions run
// without gaps, so a count over their range says it) and every capture trigger present.
// A fresh file has no schema_migrations yet: the query fails and the full run follows.
bool is_current(Connection& connection, std::span<const Migration> migrations) {
    if (migrations.empty()) return false;
    const std::int64_t first_version = migrations.front().version;
    const std::int64_t last_version = migrations.back().version;
    if (last_version - first_version + 1 != static_cast<std::int64_t>(migrations.size())) return false;
    try {
        return connection.query_int(
                   "SELECT (SELECT count(*) FROM schema_migrations WHERE version BETWEEN ?1 AND ?2) = ?3 AND "
                   "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'sync_capture_*') >= ?4",
                   first_version, last_version, static_cast<std::int64_t>(migrations.size()),
                   static_cast<std::int64_t>(sync_capture_trigger_count())) == 1;
    } catch (const DbError&) {
        return false;
    }
}

}  // namespace

std::span<const Migration> builtin_migrations() {
    static const std::vector<Migration> migrations = load_builtin();
    return migrations;
}

void run_migrations(Connection& connection) { run_migrations(connection, builtin_migrations()); }

void run_migrations(Connection& connection, std::span<const Migration> migrations) {
    if (is_current(connection, migrations)) {
        rebuild_missing_derived(connection, migrations);
        return;
    }
    {
        // Lost to a crash before the trigger installation below (whose full sync carries
        // every frame written before it), the versions are simply applied again on the next open.
        const RelaxedSync relaxed(connection);
        if (!create_current_schema(connection, migrations)) apply_missing(connection, migrations);
        rebuild_missing_derived(connection, migrations);
    }
    install_sync_capture_triggers(connection);
}

std::int64_t schema_version(Connection& connection) {
    return connection.query_int("SELECT MAX(version) FROM schema_migrations").value_or(0);
}

}  // namespace qalo
