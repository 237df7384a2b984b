/*
 * Extends the matters fixture with direct database writes and reads, so question tests can set up
 * rows and check stored values without going through a command.
 */
#pragma once
#include <string>

#include "matters/matters_fixture.hpp"

namespace qalo::testing {

// The matters fixture with the records questions are asked about.
class QaFixture : public MattersFixture {
public:
    // The row id is read on the connection that made the insert, since SQLite keeps the last id
    // per connection.
    std::int64_t insert(const std::string& sql) {
        return db([&](Connection& c) {
            c.execute(sql);
            return c.last_insert_rowid();
        });
    }

    std::int64_t add_task(std::int64_t work, const std::string& title, const std::string& status = "next") {
        return db([&](Connection& c) {
            c.execute("INSERT INTO tasks (work_id, title, status, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)", work,
                      title, status);
            return c.last_insert_rowid();
        });
    }

    // An absent result reads as "", so it looks the same as stored empty text.
    std::string text(const std::string& sql) {
        return db([&](Connection& c) { return c.query_text(sql).value_or(""); });
    }
};

}  // namespace qalo::testing
