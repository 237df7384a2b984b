/*
 * Asks the environment afresh on each call; an unset variable counts as off.
 */
#include "util/isolated_mode.hpp"

#include <cstdlib>
#include <string_view>

namespace qalo {

bool isolated_test_mode() {
    const char* value = std::getenv("QALO_ISOLATED_TEST");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace qalo
