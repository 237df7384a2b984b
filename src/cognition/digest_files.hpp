#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage/paths.hpp"

namespace qalo {
class Connection;
}

// The PROJECT.md and DOCUMENTS.md files of the digests and their cache records.
namespace qalo::digest_detail {

// A cache_entries record held back, to be written with the others of a refresh.
struct CacheRecord {
    std::string relative_path;
    std::string hash;
    std::int64_t size = 0;
};
using CacheRecords = std::vector<CacheRecord>;

// Writes the file unless it already holds `content` and returns its path. The record goes
// to `held` when given, else straight to the database. A pass's checked root finds the
// existing files; what it misses is resolved in full.
std::string write_cognition_file(Connection& c, const std::string& relative, const std::string& content,
                                 const std::string& hash, CacheRecords* held, const CheckedCacheRoot* root);

// The held records in one transaction.
void record_held(Connection& c, const CacheRecords& held);

}  // namespace qalo::digest_detail
