#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// A path attached to a work; the file itself is never copied or opened.
struct WorkFileRef {
    std::int64_t id = 0;
    std::int64_t work_id = 0;
    std::optional<std::int64_t> workspace_id;
    std::string path;
    std::optional<std::string> label;
    bool pinned = false;
    std::int64_t created_at = 0;
};

Json to_json(const WorkFileRef& ref);

// Pinned first, then by id.
std::vector<WorkFileRef> query_work_file_refs(Connection& connection, std::int64_t work_id);
std::optional<WorkFileRef> get_work_file_ref(Connection& connection, std::int64_t id);
WorkFileRef insert_work_file_ref(Connection& connection, std::int64_t work_id,
                                 std::optional<std::int64_t> workspace_id, std::string_view path,
                                 const std::optional<std::string>& label);
// `pattern` is an escaped LIKE pattern with its '%'.
std::vector<WorkFileRef> search_work_file_refs(Connection& connection, std::string_view pattern, std::int64_t limit,
    const std::optional<std::string>& match = std::nullopt);

// Closures of the file-reference commands; a missing row is DbError::not_found("work_file_ref").
void update_work_file_ref(Connection& connection, std::int64_t id, const std::optional<std::string>& label,
                          bool pinned);
void delete_work_file_ref(Connection& connection, std::int64_t id);

}  // namespace qalo
