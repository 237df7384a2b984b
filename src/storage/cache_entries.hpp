#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "storage/paths.hpp"

namespace qalo {

// Answers `holds` of its root for many entries of a few folders: past the first look-ups
// in a folder, that folder is listed once and an entry found in the listing needs no
// system call; one not found there is looked up as the root would.
class CacheEntryListing {
public:
    explicit CacheEntryListing(const CheckedCacheRoot& root) : root_(root) {}
    bool holds(std::string_view relative);

private:
    // Looked up by views, without a string made per look-up.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    struct Folder {
        std::size_t asked = 0;
        bool listed = false;
        TextSet names;  // valid names of entries that are not links
    };
    void list(const std::string& folder, Folder& into) const;

    const CheckedCacheRoot& root_;
    std::unordered_map<std::string, Folder, TextHash, std::equal_to<>> folders_;
};

}  // namespace qalo
