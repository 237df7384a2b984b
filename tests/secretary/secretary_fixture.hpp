/*
 * Supplies raw SQL helpers that put rows straight into the workbench, so a test can reach states
 * the application's own operations might not produce. The add_ methods and capture all go through
 * insert, which binds the values and returns the row id; optional ids pass through opt to become
 * NULL. Tests feed returned ids into later calls, so parent rows are created first. Run ages are
 * measured against the shared manual clock.
 */
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "matters/matters_fixture.hpp"
#include "support/manual_clock.hpp"

namespace qalo::testing {

// A fresh workbench with shortcuts for records, runs and proposals.
class SecretaryFixture : public MattersFixture {
public:
    using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

    // Values bind in order to ?1, ?2 and so on. For several rows the id returned is that of the
    // last one; after an UPDATE the result says nothing about the changed row and should be
    // ignored.
    std::int64_t insert(const std::string& sql, const std::vector<SqlValue>& values = {}) {
        return db([&](Connection& c) {
            Statement s = c.prepare(sql);
            int index = 0;
            for (const SqlValue& value : values) {
                // Raised before binding because SQLite numbers parameters from 1.
                ++index;
                // The held type picks the bind overload, so a type added to SqlValue needs a
                // matching overload to compile.
                std::visit([&](const auto& v) { s.bind(index, v); }, value);
            }
            s.run();
            return c.last_insert_rowid();
        });
    }

    // Without a work the column is NULL, which places the task outside any work's round.
    std::int64_t add_task(std::optional<std::int64_t> work, const std::string& title, const std::string& status = "open") {
        return insert("INSERT INTO tasks (work_id, title, status, priority, created_at, updated_at) VALUES (?1, ?2, ?3, "
                      "'normal', 1, 1)",
                      {opt(work), title, status});
    }

    std::int64_t add_inbox(const std::string& content) {
        return insert("INSERT INTO inbox_items (content, created_at) VALUES (?1, 1)", {content});
    }

    void capture(std::int64_t inbox, std::optional<std::int64_t> work, std::optional<std::string> kind = std::nullopt,
                 std::optional<std::int64_t> entity = std::nullopt) {
        // The kind is text, so it cannot use opt, which converts ids only.
        insert("INSERT INTO capture_context (inbox_id, work_id, entity_kind, entity_id) VALUES (?1, ?2, ?3, ?4)",
               {inbox, opt(work), kind ? SqlValue(*kind) : SqlValue(nullptr), opt(entity)});
    }

    std::int64_t add_run(const std::string& status, std::int64_t started_at) {
        return insert("INSERT INTO analysis_runs (trigger, status, started_at, created_at) VALUES ('manual', ?1, ?2, ?2)",
                      {status, started_at});
    }

    // Callers name only the fields they need. Designated initialisers must follow declaration
    // order, so moving a field here can break them.
    struct ProposalRow {
        std::string kind = "task";
        std::string operation = "create";
        std::optional<std::int64_t> target_id;
        std::optional<std::int64_t> work_id;
        std::optional<std::int64_t> workspace_id;
        std::optional<std::int64_t> run_id;
        std::string status = "pending";
        std::string source_refs = "[]";
        std::string title = "建议";
        std::string payload = "{}";
        std::optional<double> confidence;
        std::int64_t updated_at = 100;
    };

    // One value fills both kind columns and another both work columns, so a row starts as never
    // moved. The random key keeps rows from sharing a dedupe key, which lets a test hold several
    // pending ones.
    std::int64_t add_proposal(const ProposalRow& p) {
        return insert(
            "INSERT INTO ai_proposals (analysis_run_id, kind, suggested_kind, operation, target_id, work_id, "
            "suggested_work_id, workspace_id, dedupe_key, title, payload_json, source_refs_json, confidence, status, "
            "created_at, updated_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?5, ?6, 'k' || random(), ?7, ?8, ?9, ?10, ?11, "
            "?12, ?12)",
            {opt(p.run_id), p.kind, p.operation, opt(p.target_id), opt(p.work_id), opt(p.workspace_id), p.title,
             p.payload, p.source_refs, p.confidence ? SqlValue(*p.confidence) : SqlValue(nullptr), p.status,
             p.updated_at});
    }

    static SqlValue opt(std::optional<std::int64_t> value) { return value ? SqlValue(*value) : SqlValue(nullptr); }

    // Starts far above the small times in the rows; a run aged 1799 seconds starts at 998201.
    ManualClock clock{1'000'000};
};

}  // namespace qalo::testing
