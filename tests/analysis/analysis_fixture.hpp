/*
 * Extends SecretaryFixture with inserts that fill the workbench database with the records an
 * analysis reads, and with a way to collect them into a snapshot. Most inserts return the new
 * row's id, which a test passes on to link or attach further rows. Columns that a test can't
 * choose get fixed values, so the same calls build the same rows. A test usually inserts first and
 * then passes request(), changed as needed, to collect().
 */
#pragma once
#include <string>
#include <vector>

#include "analysis/collect.hpp"
#include "db/connection.hpp"
#include "secretary/scopes.hpp"
#include "secretary/secretary_fixture.hpp"

namespace qalo::testing {

// A workbench with shortcuts for the records a snapshot reads.
class AnalysisFixture : public SecretaryFixture {
public:
    // `n` tasks of the work numbered from `first`, due one second apart from `due`
    // (none: undated).
    void add_tasks(int n, std::optional<std::int64_t> work, std::optional<std::int64_t> due,
                   const std::string& status = "next") {
        // One statement inserts all rows through a recursive counter from 1 to n. With n = 2 and
        // due = 1'000 the tasks are due at 1'001 and 1'002. The counter's first row comes before
        // any comparison with n, so n = 0 would still insert one task. Titles start at 1 again on
        // every call.
        db([&](Connection& c) {
            c.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) INSERT INTO tasks (work_id, "
                "title, status, priority, due_at, created_at, updated_at) SELECT ?2, '任务' || i, ?3, 'normal', "
                "CASE WHEN ?4 IS NULL THEN NULL ELSE ?4 + i END, 1, 1 FROM n",
                std::int64_t{n}, work, status, due);
        });
    }

    std::int64_t add_event(std::optional<std::int64_t> work, std::int64_t start, const std::string& title = "会") {
        return insert("INSERT INTO calendar_events (work_id, title, start_at, all_day, kind, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, 0, 'meeting', 1, 1)",
                      {opt(work), title, start});
    }

    std::int64_t add_expert(const std::string& name, bool archived = false) {
        return insert("INSERT INTO kol_experts (name, institution, archived, created_at, updated_at) VALUES (?1, "
                      "'医院', ?2, 1, 1)",
                      {name, std::int64_t{archived ? 1 : 0}});
    }

    void link_expert(std::int64_t expert, std::int64_t work) {
        insert("INSERT INTO kol_projects (expert_id, work_id) VALUES (?1, ?2)", {expert, work});
    }

    // The time of the event is fixed at 5 and only the creation time can be chosen, so notes can
    // differ in that alone.
    std::int64_t add_note(std::int64_t expert, std::optional<std::int64_t> work, const std::string& content,
                          std::int64_t created_at = 1) {
        return insert("INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES (?1, ?2, "
                      "?3, 5, ?4)",
                      {expert, opt(work), content, created_at});
    }

    std::int64_t add_insight(std::optional<std::int64_t> expert, const std::string& title,
                             const std::string& status = "reviewed", const std::string& observation = "观察",
                             const std::string& citations = "[]", std::int64_t updated_at = 1) {
        // An insight row refers to a draft, so each call first inserts a confirmed draft of its
        // own for the same expert and uses its id below.
        const std::int64_t draft = insert(
            "INSERT INTO kol_drafts (expert_id, purpose, status, payload_json, evidence_json, created_at) VALUES (?1, "
            "'organize', 'confirmed', '{}', '{}', 1)",
            {opt(expert)});
        return insert(
            "INSERT INTO kol_insights (draft_id, expert_id, title, categories_json, observation, implication, "
            "uncertainty, next_question, citations_json, status, review_note, created_at, updated_at) VALUES (?1, ?2, "
            "?3, '[]', ?4, '', '', '', ?5, ?6, '', 1, ?7)",
            {draft, opt(expert), title, observation, citations, status, updated_at});
    }

    // The root path is made up, so a document of this workspace exists as an index row and not as
    // a file.
    std::int64_t add_workspace(const std::string& name) {
        return insert("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES (?1, ?2, 1, 1, 1)",
                      {name, "/nonexistent/" + name});
    }

    void link_workspace(std::int64_t work, std::int64_t workspace) {
        insert("INSERT INTO work_workspace_links (work_id, workspace_id, is_primary, created_at) VALUES (?1, ?2, 1, 1)",
               {work, workspace});
    }

    // Writes the index row alone, with the path also used as the relative path. It adds no
    // extracted text, even when the status says "ready".
    std::int64_t add_document(std::int64_t workspace, const std::string& path, std::int64_t modified_at,
                              const std::string& status = "ready") {
        return insert(
            "INSERT INTO document_index (workspace_id, path, relative_path, extension, size, modified_at, "
            "content_hash, extract_status, char_count) VALUES (?1, ?2, ?2, 'md', 1, ?3, 'h', ?4, 10)",
            {workspace, path, modified_at, status});
    }

    AnalysisSnapshot collect(SnapshotRequest request) {
        return db([&](Connection& c) { return collect_snapshot_sources(c, request); });
    }

    // Today spans 86'400 seconds, from 50'000 to 136'400, and the period overlaps its first part.
    // The date is a fixed label that isn't derived from these small times. By default the
    // workspace list is present but empty, which is a different request from nullopt.
    static SnapshotRequest request(const std::string& kind = "global_analysis",
                                   std::optional<std::vector<std::int64_t>> workspaces = std::vector<std::int64_t>{}) {
        SnapshotRequest r;
        r.task_kind = kind;
        r.date = "2026-12-15";
        r.period_start = 1'000;
        r.period_end = 90'000;
        r.today_start = 50'000;
        r.today_end = 136'400;
        r.workspace_ids = std::move(workspaces);
        return r;
    }
};

}  // namespace qalo::testing
