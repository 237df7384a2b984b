/*
 * Gives tests two ways into one database: commands go through invoke and come back unwrapped as a
 * result or an error text, while rows that need chosen values are written with SQL through db. The
 * two command shortcuts record a non-fatal failure when the reply is of the other kind, so the
 * test runs on with null or an empty string. Rows inserted here skip the commands and so leave no
 * activity events.
 */
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/command_fixture.hpp"
#include "support/json_fields.hpp"

namespace qalo::testing {

// The real dispatcher on a fresh database, with shortcuts for the matters tests.
class MattersFixture : public CommandFixture {
public:
    // The command's result; an error fails the test.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        Json reply = invoke(cmd, std::move(args));
        if (!reply.contains("ok")) {
            ADD_FAILURE() << cmd << " failed: " << reply.dump();
            return nullptr;
        }
        return reply["ok"];
    }

    // The command's error text; success fails the test.
    std::string error(const std::string& cmd, Json args = Json::object()) {
        Json reply = invoke(cmd, std::move(args));
        if (!reply.contains("error")) {
            ADD_FAILURE() << cmd << " succeeded: " << reply.dump();
            return {};
        }
        return reply["error"].get<std::string>();
    }

    // Both times are 1, so the row looks older than what a command stamps with the clock; a test
    // that depends on order sets the times itself.
    std::int64_t add_work(const std::string& title, const std::string& status = "active",
                          const std::optional<std::string>& category = std::nullopt) {
        return db([&](Connection& c) {
            c.execute("INSERT INTO works (title, status, category, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)",
                      title, status, category);
            return c.last_insert_rowid();
        });
    }

    std::int64_t count(const std::string& sql) {
        // A query that yields no value gives -1, which no COUNT(*) returns, so it can't pass for
        // zero.
        return db([&](Connection& c) { return c.query_int(sql).value_or(-1); });
    }

    // A confirmed proposal whose outcome is the record.
    std::int64_t add_outcome_proposal(const std::string& kind, std::int64_t target_id,
                                      const std::string& status = "confirmed") {
        return db([&](Connection& c) {
            // The dedupe key joins target and status, whatever the kind: target 3 with the default
            // status gives k3confirmed.
            c.execute(
                "INSERT INTO ai_proposals (kind, operation, dedupe_key, title, payload_json, confidence, status, "
                "created_at, updated_at, decided_at) VALUES (?1, 'create', ?2, 'p', '{}', 0.7, ?3, 10, 10, 10)",
                kind, fmt::format("k{}{}", target_id, status), status);
            // Read before the outcome row goes in, since that insert can move the connection's
            // last rowid.
            const std::int64_t id = c.last_insert_rowid();
            c.execute("INSERT INTO ai_proposal_outcomes (proposal_id, kind, target_id, created_at) VALUES (?1,?2,?3,10)",
                      id, kind, target_id);
            return id;
        });
    }
};

}  // namespace qalo::testing
