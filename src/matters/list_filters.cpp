/*
 * Builds the filtered list statement: it appends a condition per given filter, then the order, and
 * binds the values.
 */
#include "matters/list_filters.hpp"

#include "db/connection.hpp"

namespace qalo {

Statement query_by_status_and_work(Connection& connection, std::string select, std::string_view order,
                                   const std::optional<std::string>& status, std::optional<std::int64_t> work_id) {
    if (status) select += " AND status = ?";
    if (work_id) select += " AND work_id = ?";
    select += order;
    Statement statement = connection.prepare(select);
    // Positions count only the filters present, so a lone work_id is bound at 1.
    int index = 0;
    if (status) statement.bind(++index, *status);
    if (work_id) statement.bind(++index, *work_id);
    return statement;
}

}  // namespace qalo
