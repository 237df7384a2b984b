#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qalo {

class Connection;
class Statement;

// The status and work filters the matters lists share. `select` ends inside a WHERE
// clause; the given filters are appended in that order, then `order`, and bound.
Statement query_by_status_and_work(Connection& connection, std::string select, std::string_view order,
                                   const std::optional<std::string>& status, std::optional<std::int64_t> work_id);

}  // namespace qalo
