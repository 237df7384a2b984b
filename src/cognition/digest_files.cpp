/*
 * Keeps a digest file in the cache directory up to date, writing it only when the bytes already
 * there differ. write_cognition_file yields a cache record whether or not it wrote, either stored
 * at once or appended to the caller's held list. That list lives only in memory, so a caller that
 * passes one has to hand it to record_held afterwards, which stores it in one transaction.
 */
#include "cognition/digest_files.hpp"

#include <fstream>
#include <optional>
#include <system_error>

#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"
#include "workspace/document_index_store.hpp"

namespace qalo::digest_detail {
namespace {

// True when the file holds exactly `content`: read in one piece, at most one byte more.
bool holds_bytes(const std::filesystem::path& path, const std::string& content) {
    std::error_code ec;
    // The size test spares reading a file that cannot match; a missing file sets `ec` and fails
    // here too.
    if (std::filesystem::file_size(path, ec) != content.size() || ec) return false;
    std::ifstream in(path, std::ios::binary);
    // The spare byte shows a file that grew after the size check: the count read then exceeds the
    // content's size.
    std::string bytes(content.size() + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<std::size_t>(in.gcount()) == content.size() &&
           std::string_view(bytes).substr(0, content.size()) == content;
}

void record_cognition_file(Connection& c, const CacheRecord& record) {
    record_cache_entry(c, "cognition", record.relative_path, record.hash, record.size, "cognition", std::nullopt);
}

}  // namespace

std::string write_cognition_file(Connection& c, const std::string& relative, const std::string& content,
                                 const std::string& hash, CacheRecords* held, const CheckedCacheRoot* root) {
    std::filesystem::path path;
    try {
        std::optional<std::filesystem::path> existing;
        if (root != nullptr) existing = root->resolve(relative);
        if (!existing) existing = resolve_cache_path(relative);
        if (holds_bytes(*existing, content)) path = std::move(*existing);
    } catch (const PathError&) {
        // Not there yet (or refused): the write below decides.
    }
    if (path.empty()) {
        try {
            path = write_cache_file(relative, content);
        } catch (const PathError& e) {
            throw Refusal("cognition.cache_write_refused", e.what(), {{"detail", e.what()}});
        }
    }
    CacheRecord record{relative, hash, static_cast<std::int64_t>(content.size())};
    if (held != nullptr) {
        held->push_back(std::move(record));
    } else {
        record_cognition_file(c, record);
    }
    return to_valid_utf8(path.string());
}

void record_held(Connection& c, const CacheRecords& held) {
    // With nothing held, no write lock is taken.
    if (held.empty()) return;
    WriteTransaction transaction = begin_immediate(c);
    for (const CacheRecord& record : held) record_cognition_file(c, record);
    commit_transaction(transaction);
}

}  // namespace qalo::digest_detail
