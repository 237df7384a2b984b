#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "storage/paths.hpp"
#include "util/text_set.hpp"

namespace qalo {

// Answers `holds` of its root for many entries of a few folders: past the first look-ups
// in a folder, that folder is listed once and an entry found in the listing needs no
// system call; one not found there is looked up as the root would.
class CacheEntryListing {
public:
    explicit CacheEntryListing(const CheckedCacheRoot& root) : root_(root) {}
    bool holds(std::string_view relative);

private:
    struct Folder {
        std::size_t asked = 0;
        bool listed = false;
        TextSet names;  // valid names of entries that are not links
    };
    void list(const std::string& folder, Folder& into) const;

    const CheckedCacheRoot& root_;
    TextMap<Folder> folders_;
};

}  // namespace qalo
