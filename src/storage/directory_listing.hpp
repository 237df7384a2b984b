#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qalo {

// One entry of a folder as the file browser shows it.
struct DirectoryEntry {
    std::string name;  // valid UTF-8 (broken bytes replaced)
    std::string path;  // the folder's text joined with the name
    bool is_dir = false;
    std::int64_t modified = 0;  // seconds; 0 before 1970
    std::uint64_t size = 0;     // regular files only
};

// The entries of the folder (without "." and ".."): folders first, then by lower-cased
// name. Links are described, not followed; an entry that vanishes meanwhile is left
// out. PathError with the system's text when the folder cannot be opened.
std::vector<DirectoryEntry> list_directory(const std::string& folder);

// {"name", "path", "is_dir", "modified", "size"}
Json to_json(const DirectoryEntry& entry);

}  // namespace qalo
