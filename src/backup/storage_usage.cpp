/*
 * Adds up what the cache and the database occupy and reads the stored cache policy, for display as
 * JSON. read_storage_usage walks the cache_entries rows, sizes each from disk where it can, sums
 * them by category and then totals the categories. Policy values pass through setting and a strict
 * parser, so a missing, unreadable or malformed one becomes the default instead of an error. The
 * queries run on the caller's connection, and a bad cache path costs only the accuracy of that
 * entry's size.
 */
#include "backup/storage_usage.hpp"

#include <sys/stat.h>

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "storage/paths.hpp"

namespace qalo::backup {
namespace {

std::optional<std::string> setting(Connection& connection, std::string_view key) {
    try {
        return get_app_setting(connection, key);
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable setting reads as its fallback
    }
}

// The size on disk wins over the recorded one. lstat measures a symbolic link itself, not its
// target. When the path is refused or the file is missing, the row's size_bytes stands in, so a
// row whose file is gone still counts; a negative record counts as 0, since the cast would turn it
// into a huge number.
std::uint64_t counted_size(const CacheEntry& entry) {
    try {
        const std::filesystem::path path = resolve_cache_path(entry.relative_path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    } catch (const PathError&) {
    }
    return entry.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(entry.size_bytes);
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_setting(const std::optional<std::string>& text, std::uint64_t max) {
    if (!text) return std::nullopt;
    std::string_view digits(*text);
    // from_chars takes no leading plus, so one is stripped here; a second is rejected by
    // from_chars itself.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing text. With max 255, "+80" gives 80, while "80%", "300", "-1"
    // and "" give none; nothing is clamped.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parse_signed_setting(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits(*text);
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // Without this test "+-5" would lose its plus and parse as -5.
        if (digits.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::vector<CacheEntry> query_cache_entries(Connection& connection) {
    std::vector<CacheEntry> entries;
    Statement rows = connection.query(
        "SELECT id,category,relative_path,content_hash,size_bytes,rebuildable,owner_type,owner_id,created_at,"
        "last_accessed_at,expires_at FROM cache_entries ORDER BY last_accessed_at");
    while (rows.step()) {
        entries.push_back({rows.get_int(0), rows.get_text(1), rows.get_text(2), rows.get_opt_text(3), rows.get_int(4),
                           rows.get_int(5) != 0, rows.get_opt_text(6), rows.get_opt_int(7), rows.get_int(8),
                           rows.get_int(9), rows.get_opt_int(10)});
    }
    return entries;
}

int delete_cache_entry(Connection& connection, const std::string& relative_path) {
    return connection.execute("DELETE FROM cache_entries WHERE relative_path=?1", relative_path);
}

StorageUsage read_storage_usage(Connection& connection) {
    StorageUsage usage;
    // The ordered map yields the category order that StorageUsage promises.
    std::map<std::string, CategoryUsage> by_category;
    for (const CacheEntry& entry : query_cache_entries(connection)) {
        CategoryUsage& sum = by_category[entry.category];
        sum.category = entry.category;
        sum.bytes += counted_size(entry);
        ++sum.count;
    }
    for (auto& [name, sum] : by_category) {
        usage.cache_bytes += sum.bytes;
        usage.categories.push_back(std::move(sum));
    }
    try {
        struct stat st {};
        // Only the main database file is measured; a failed stat or a refused path leaves 0.
        if (::stat(database_path().c_str(), &st) == 0) usage.database_bytes = static_cast<std::uint64_t>(st.st_size);
    } catch (const PathError&) {
    }
    usage.cache_limit_bytes =
        parse_unsigned_setting(setting(connection, "cache_limit_bytes"), UINT64_MAX).value_or(2147483648ull);
    // The limit of 255 makes an oversized value fall back to 80 instead of being cut down by the
    // cast.
    usage.high_water_percent =
        static_cast<std::uint32_t>(parse_unsigned_setting(setting(connection, "cache_high_water_percent"), 255).value_or(80));
    usage.target_percent =
        static_cast<std::uint32_t>(parse_unsigned_setting(setting(connection, "cache_target_percent"), 255).value_or(60));
    usage.last_cleanup_at = parse_signed_setting(setting(connection, "cache_last_auto_cleanup_at"));
    return usage;
}

Json to_json(const StorageUsage& usage) {
    Json categories = Json::array();
    for (const CategoryUsage& c : usage.categories) {
        categories.push_back(Json{{"category", c.category}, {"bytes", c.bytes}, {"count", c.count}, {"protected", 0}});
    }
    return Json{{"categories", std::move(categories)},
                {"cache_bytes", usage.cache_bytes},
                {"database_bytes", usage.database_bytes},
                {"cache_limit_bytes", usage.cache_limit_bytes},
                {"high_water_percent", usage.high_water_percent},
                {"target_percent", usage.target_percent},
                {"last_cleanup_at", usage.last_cleanup_at ? Json(*usage.last_cleanup_at) : Json(nullptr)}};
}

}  // namespace qalo::backup
