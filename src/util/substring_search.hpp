#pragma once
#include <optional>
#include <string>
#include <string_view>

// The rows a substring search reads. With a MATCH text (bound as ?3) they are those
// the kind's trigram index names, else every row; the LIKE that follows decides. An
// empty MATCH text means no row can match, and the caller reads nothing.
namespace qalo {

inline std::string substring_search_rows(std::string_view index, const std::optional<std::string>& match) {
    if (!match) return {};
    return "id IN (SELECT rowid FROM " + std::string(index) + " WHERE " + std::string(index) + " MATCH ?3) AND ";
}

}  // namespace qalo
