#pragma once
#include <span>
#include <string_view>

namespace qalo {

// A file compiled into the program (migration scripts, front-end assets).
struct EmbeddedFile {
    std::string_view name;
    std::string_view data;
};

}  // namespace qalo
