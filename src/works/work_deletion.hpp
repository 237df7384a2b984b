#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qalo {

class Connection;

// One BEGIN IMMEDIATE transaction: checks the retyped name and the revision, then
// detaches or deletes everything that points at the work, then the work.
void delete_work_cascade(Connection& connection, std::int64_t id, std::string_view confirmation_name,
                         std::int64_t expected_revision);

// The cascade for the command (the caller holds the shared connection); returns the
// title the work had.
std::string delete_work(Connection& connection, std::int64_t id, std::string_view confirmation_name,
                        std::int64_t expected_revision);

}  // namespace qalo
