#pragma once
#include <cstdint>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The `WorkDetail` object of the project page.
Json get_work_detail(Connection& connection, std::int64_t id);

}  // namespace qalo
