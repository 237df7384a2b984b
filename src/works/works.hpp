#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/index_match.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

class Connection;
class SharedConnection;

// One row of `works`, a long-term project.
struct Work {
    std::int64_t id = 0;
    std::string title;
    std::int64_t revision = 1;
    std::string status;
    std::optional<std::string> summary;
    std::optional<std::string> category;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> archived_at;
};

Json to_json(const Work& work);

// The five statuses a work may have; the schema does not check them.
bool is_work_status(std::string_view status);
// The first work neither archived nor done.
std::optional<Work> skip_archived_or_done(std::vector<Work> works);


std::optional<Work> get_work(Connection& connection, std::int64_t id);
// Newest `updated_at` first; the status is compared as given.
std::vector<Work> query_works(Connection& connection, const std::optional<std::string>& status);
// The same rows as the JSON array of their to_json records, written straight from the rows.
JsonText query_works_json(Connection& connection, const std::optional<std::string>& status);
// Validates nothing; may run inside the caller's transaction.
Work insert_work(Connection& connection, std::string_view title, std::string_view status);
void update_work(Connection& connection, std::int64_t id, std::string_view title, std::string_view status,
                 const std::optional<std::string>& summary);
void archive_work(Connection& connection, std::int64_t id);
// `pattern` is an escaped LIKE pattern with its '%'.
std::vector<Work> search_works(Connection& connection, std::string_view pattern, std::int64_t limit,
    const IndexMatch& match = {});

// The status of the work, none when it does not exist.
std::optional<std::string> work_status(Connection& connection, std::int64_t work_id);

// No work passes without a read. A work that does not exist or is archived fails with
// its CommandError; so do a missing database and a database error. Takes the lock for
// its own read only.
void ensure_work_open(SharedConnection& db, std::optional<std::int64_t> work_id);

// The project check of every writer of a task, waiting item, calendar event or
// progress point, inside the writer's transaction. Throws Refusal.
void check_item_work_target(Connection& connection, std::string_view kind, std::optional<std::int64_t> work_id);

// Scope check of the secretary's work-draft run.
void validate_work_or_workspace_scope(Connection& connection, std::optional<std::int64_t> workspace_id,
                                      std::optional<std::int64_t> work_id);

}  // namespace qalo
