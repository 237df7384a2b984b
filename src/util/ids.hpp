#pragma once
#include <string>

namespace qalo {

// A random UUID version 4, lower-case hexadecimal with hyphens.
std::string new_uuid_v4();

}  // namespace qalo
