#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qalo {
class Connection;
}

// What the rebuildable caches and the database hold, and the cache policy as stored.
namespace qalo::backup {

struct CacheEntry {
    std::int64_t id = 0;
    std::string category;
    std::string relative_path;
    std::optional<std::string> content_hash;
    std::int64_t size_bytes = 0;
    bool rebuildable = true;
    std::optional<std::string> owner_type;
    std::optional<std::int64_t> owner_id;
    std::int64_t created_at = 0;
    std::int64_t last_accessed_at = 0;
    std::optional<std::int64_t> expires_at;
};

struct CategoryUsage {
    std::string category;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
};

struct StorageUsage {
    std::vector<CategoryUsage> categories;  // in byte order of the category text
    std::uint64_t cache_bytes = 0;
    std::uint64_t database_bytes = 0;
    std::uint64_t cache_limit_bytes = 2147483648ull;
    std::uint32_t high_water_percent = 80;
    std::uint32_t target_percent = 60;
    std::optional<std::int64_t> last_cleanup_at;
};

// Oldest access first.
std::vector<CacheEntry> query_cache_entries(Connection& connection);
int delete_cache_entry(Connection& connection, const std::string& relative_path);
StorageUsage read_storage_usage(Connection& connection);
Json to_json(const StorageUsage& usage);

// "+"/"-" and digits only, within range; none otherwise.
std::optional<std::uint64_t> parse_unsigned_setting(const std::optional<std::string>& text, std::uint64_t max);
std::optional<std::int64_t> parse_signed_setting(const std::optional<std::string>& text);

}  // namespace qalo::backup
