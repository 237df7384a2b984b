/*
 * Gives the work tests a command fixture plus helpers that seed rows and unpack replies. Works are
 * created through the real command, so they come with their creation event and revision, while the
 * other items are inserted by SQL and skip the command checks. The insert helper runs the
 * statement and returns the new id, which tests pass on to link, to commands or to count. Fixed
 * small timestamps keep the order of seeded rows predictable.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "support/command_fixture.hpp"

namespace qalo::testing {

// The result of a call that must succeed.
inline Json ok(const Json& reply) {
    // The expectation records a failure without ending the test. A null value is returned instead,
    // so a caller that reads a field from it may report further errors after the real one.
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.contains("ok") ? reply["ok"] : Json();
}

// The mirror of ok: a reply that unexpectedly succeeds fails the test, prints the whole reply and
// yields an empty string.
inline std::string error_of(const Json& reply) {
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    return reply.contains("error") ? reply["error"].get<std::string>() : std::string();
}

// A workbench with rows written straight into the item tables.
class WorksFixture : public CommandFixture {
public:
    Json create(const std::string& title, std::optional<std::string> category = std::nullopt) {
        Json args{{"title", title}};
        // Without a category the key is left out altogether, not sent as null. The choice shows in
        // the revision: a work created with a category starts at 2, one without at 1.
        if (category) args["category"] = *category;
        return ok(invoke("create_work", args));
    }
    std::int64_t work(const std::string& title, std::optional<std::string> category = std::nullopt) {
        return create(title, category)["id"].get<std::int64_t>();
    }
    std::int64_t revision(std::int64_t work_id) {
        // The result is dereferenced unchecked, so the work must exist; read the revision before
        // deleting it.
        return db([&](Connection& c) { return *c.query_int("SELECT revision FROM works WHERE id=?1", work_id); });
    }

    // Writes no activity event and does not check the work, so a test can count events or use a
    // missing owner without side effects from a command.
    std::int64_t task(std::optional<std::int64_t> work_id, const std::string& title,
                      std::optional<std::int64_t> due_at = std::nullopt) {
        return insert("INSERT INTO tasks (work_id, title, due_at, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)",
                      work_id, title, due_at);
    }
    std::int64_t waiting(std::optional<std::int64_t> work_id, const std::string& title) {
        return insert(
            "INSERT INTO waiting_items (work_id, title, started_at, created_at, updated_at) VALUES (?1, ?2, 1, 1, 1)",
            work_id, title);
    }
    std::int64_t calendar(std::optional<std::int64_t> work_id, const std::string& title, std::int64_t start_at) {
        return insert(
            "INSERT INTO calendar_events (work_id, title, start_at, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)",
            work_id, title, start_at);
    }
    // An inbox item captured in the context of a work (or none).
    std::int64_t inbox(std::optional<std::int64_t> work_id, std::optional<std::int64_t> processed_at = std::nullopt) {
        const std::int64_t id =
            insert("INSERT INTO inbox_items (content, created_at, processed_at) VALUES ('note', 1, ?1)", processed_at);
        if (work_id) {
            db([&](Connection& c) {
                // The work id is bound once and used twice, as the owning work and as the entity
                // the capture refers to.
                c.execute("INSERT INTO capture_context (inbox_id, work_id, entity_kind, entity_id) VALUES (?1, ?2, "
                          "'work', ?2)",
                          id, *work_id);
            });
        }
        return id;
    }
    std::int64_t resume_point(std::int64_t work_id, std::int64_t created_at) {
        return insert("INSERT INTO resume_points (work_id, current_state, created_at) VALUES (?1, 'state', ?2)",
                      work_id, created_at);
    }
    std::int64_t event(std::int64_t timestamp, const std::string& type, std::optional<std::int64_t> work_id,
                       std::optional<std::int64_t> workspace_id = std::nullopt, const std::string& text = "text") {
        return insert(
            "INSERT INTO activity_events (timestamp, event_type, workspace_id, work_id, display_text) VALUES (?1, ?2, "
            "?3, ?4, ?5)",
            timestamp, type, workspace_id, work_id, text);
    }
    std::int64_t workspace(const std::string& root) {
        // The folder starts enabled, so a test can see whether deleting a work switches it off.
        return insert("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('w', ?1, 1, "
                      "1, 1)",
                      root);
    }
    void link_workspace(std::int64_t work_id, std::int64_t workspace_id) {
        db([&](Connection& c) {
            c.execute("INSERT INTO work_workspace_links (work_id, workspace_id, is_primary, created_at) VALUES (?1, "
                      "?2, 0, 1)",
                      work_id, workspace_id);
        });
    }
    Json link(const std::string& kind, std::int64_t entity_id, std::optional<std::int64_t> clinical_work_id,
              std::int64_t expected_revision) {
        // An empty work id is sent as an explicit null. The raw reply is returned, so the caller
        // decides whether to expect success or an error.
        return invoke("set_clinical_link", {{"entityKind", kind},
                                            {"entityId", entity_id},
                                            {"clinicalWorkId", clinical_work_id ? Json(*clinical_work_id) : Json()},
                                            {"expectedRevision", expected_revision}});
    }
    std::int64_t count(const std::string& sql) {
        // A query without a value gives -1, which cannot be mistaken for a real count of 0.
        return db([&](Connection& c) { return c.query_int(sql).value_or(-1); });
    }

    template <typename... Args>
    std::int64_t insert(const std::string& sql, const Args&... args) {
        // The insert and the id lookup share one db call and one connection, because the last row
        // id belongs to the connection that made the insert.
        return db([&](Connection& c) {
            c.execute(sql, args...);
            return c.last_insert_rowid();
        });
    }
};

}  // namespace qalo::testing
