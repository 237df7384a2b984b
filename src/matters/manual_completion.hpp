#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

class Connection;

// Manual completion of tasks and waiting items with undo receipts, and their
// deletion on a confirmed, unchanged version. Each operation is one BEGIN IMMEDIATE
// transaction on the caller's connection; any failure leaves nothing behind.

// {"entity": the row, "proposals": the rows of the proposals whose outcome is the
// record, by id}, both as `query_json_rows` reads them. Kinds other than "task" and
// "waiting" fail with "不支持的完成类型", a missing record with NotFound "事项".
Json read_recovery_snapshot(Connection& connection, std::string_view kind, std::int64_t id);

// Finishes the record, writes its receipt and activity event, keeps the newest 100
// receipts and moves the record's round epoch on. Answers the receipt summary
// {id, entity_kind, entity_id, title, created_at, undone_at}.
Json complete_item_with_receipt(Connection& connection, std::string_view kind, std::int64_t id);

// Puts back the status, completion time and linked proposals recorded before the
// completion, provided nothing of them changed since.
void undo_completion_receipt(Connection& connection, std::string_view receipt_id);

// The newest 100 receipt summaries, undone ones included.
Json query_manual_completion_receipts(Connection& connection);

// Deletes the record only when confirmed and when the stored row equals the expected
// record member for member with the expected `updated_at`.
void delete_item_confirmed(Connection& connection, std::string_view kind, std::int64_t id, bool confirmed,
                           std::int64_t expected_updated_at, const Json& expected_record);

// The secretary round scope of a task or waiting item: "work:<id>" for a record of a
// work, else a non-work scope of a proposal whose outcome is the record, else
// "tasks:<id>" / "waiting_items:<id>".
std::string completion_round_scope(Connection& connection, std::string_view kind, std::int64_t id);

// Raises the epoch and clears the active run of the record's round scope, if that
// round exists, so that tickets taken before the change no longer match.
void bump_round_epochs(Connection& connection, std::string_view kind, std::int64_t id);

}  // namespace qalo
