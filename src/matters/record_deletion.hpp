#pragma once
#include <cstdint>
#include <string_view>

namespace qalo {

class Connection;

// Deletes one task, inbox item, waiting item, calendar event or progress point
// inside the caller's transaction: the record's knowledge source is marked deleted
// and the proposals whose outcome is the record, and the pending updates of it, become
// 'deleted'. Unknown kinds fail
// with "不支持的记录类型", a missing record with NotFound "记录".
void delete_record_and_close_proposals(Connection& connection, std::string_view kind, std::int64_t id);

// The same in a BEGIN IMMEDIATE transaction of its own.
void delete_record_with_proposals(Connection& connection, std::string_view kind, std::int64_t id);

}  // namespace qalo
