/*
 * Adds to the secretary fixture the steps shared by the confirmation tests: creating proposals,
 * confirming them through the command interface and reading back statuses, receipts and captured
 * changes. A proposal's updated_at serves as its token, which a confirmation has to send back.
 * Reads and raw SQL go straight to the database, so a test can change a row without going through
 * a command.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "secretary/secretary_fixture.hpp"

namespace qalo::testing {

// Proposals to confirm and the receipts they leave.
class ConfirmationFixture : public SecretaryFixture {
public:
    // The defaults describe a create without a work or target. An update needs both the operation
    // and the target id.
    std::int64_t proposal(const std::string& kind, const Json& payload, std::optional<std::int64_t> work = std::nullopt,
                          const std::string& operation = "create", std::optional<std::int64_t> target = std::nullopt,
                          const std::string& title = "建议") {
        ProposalRow row;
        row.kind = kind;
        row.payload = payload.dump();
        row.work_id = work;
        row.operation = operation;
        row.target_id = target;
        row.title = title;
        return add_proposal(row);
    }

    // count returns the first integer of any query, so it can fetch a timestamp too.
    std::int64_t token_of(std::int64_t id) {
        return count("SELECT updated_at FROM ai_proposals WHERE id = " + std::to_string(id));
    }

    // The token is read just before the call, so this helper cannot produce a stale confirmation;
    // tests of that case call the command themselves. An id or token already in extra is
    // overwritten.
    Json confirm(std::int64_t id, Json extra = Json::object()) {
        extra["id"] = id;
        extra["expectedUpdatedAt"] = token_of(id);
        return ok("confirm_ai_proposal", std::move(extra));
    }

    Json changes_of(const std::string& receipt) {
        return db([&](Connection& c) {
            return Json::parse(*c.query_text("SELECT changes_json FROM proposal_receipts WHERE id = ?1", receipt));
        });
    }

    // A missing proposal gives an empty string, which equals none of the statuses the tests
    // expect.
    std::string status_of(std::int64_t id) {
        return db([&](Connection& c) {
            return c.query_text("SELECT status FROM ai_proposals WHERE id = ?1", id).value_or("");
        });
    }

    // Objects left in the connection's temporary schema by a capture.
    std::int64_t capture_objects() {
        // In LIKE a bare underscore matches any character, hence the escape that makes both
        // underscores literal.
        return count("SELECT COUNT(*) FROM sqlite_temp_master WHERE name LIKE '\\_qalo\\_%' ESCAPE '\\'");
    }

    void sql(const std::string& statement) {
        db([&](Connection& c) { c.execute_batch(statement); });
    }

    // A note of the expert, cited by the proposal; the note's id.
    std::int64_t cite_note(std::int64_t proposal_id, std::int64_t expert, const std::string& content) {
        const std::int64_t note = insert(
            "INSERT INTO kol_notes (expert_id, content, occurred_at, created_at) VALUES (?1, ?2, 1, 1)", {expert, content});
        // This replaces the whole reference list, so a second call for the same proposal would
        // leave only the later note cited.
        insert("UPDATE ai_proposals SET source_refs_json = ?1 WHERE id = ?2",
               {Json::array({{{"source_type", "kol_note"}, {"entity_id", note}}}).dump(), proposal_id});
        return note;
    }

    // The revision is left to the table's default, which the insight payloads expect to be 1.
    std::int64_t add_expert() {
        return insert("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王', '院', 1, 1)");
    }
};

}  // namespace qalo::testing
