#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;
struct InboxItem;

// Where a note was captured: the work and, optionally, the record the user looked at.
struct CaptureContext {
    std::optional<std::int64_t> work_id;
    std::optional<std::string> entity_kind;
    std::optional<std::int64_t> entity_id;
};

// The work and the date of a record, enough for a view to open it in place.
struct EntityLocation {
    std::string entity_kind;
    std::int64_t entity_id = 0;
    std::optional<std::int64_t> work_id;
    std::optional<std::int64_t> at;
};

// `work_id` and `at`, then what the front end's destination mapping reads: the kind
// and id, `available` (always true: a missing record is an error), `remote_only`
// false and the expert, workspace, material and path keys, null for these kinds.
Json to_json(const EntityLocation& location);

// work, task, waiting, calendar, resume and resume_point. Migration "无法定位该类型"
// for other kinds, NotFound "该记录已不存在" when there is no such record.
EntityLocation locate_entity(Connection& connection, std::string_view kind, std::int64_t id);

// Trims the content, checks the work and that the record belongs to it, then writes the
// item and its context row in one BEGIN IMMEDIATE transaction.
InboxItem capture_inbox_with_context(Connection& connection, std::string_view content,
                                     const CaptureContext& context);

// The item with the content as it is and its context row, in the caller's transaction;
// checks nothing.
InboxItem insert_inbox_item_with_context(Connection& connection, std::string_view content,
                                         const CaptureContext& context);

std::optional<CaptureContext> get_capture_context(Connection& connection, std::int64_t inbox_id);

}  // namespace qalo
