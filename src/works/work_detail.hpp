#pragma once
#include <cstdint>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The `WorkDetail` object of the project page.
Json get_work_detail_in_db(Connection& connection, std::int64_t id);

}  // namespace qalo
