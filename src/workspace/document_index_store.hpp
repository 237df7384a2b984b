#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

class Connection;

// One row of document_index: a workspace file and where its extracted text lies.
struct DocumentIndexEntry {
    std::int64_t id = 0;
    std::int64_t workspace_id = 0;
    std::string path;
    std::string relative_path;
    std::string extension;
    std::int64_t size = 0;
    std::int64_t modified_at = 0;
    std::optional<std::string> content_hash;
    std::string extract_status;
    std::int64_t char_count = 0;
    std::optional<std::string> cache_rel_path;
    std::optional<std::string> summary;
    std::optional<std::string> summary_hash;
    std::optional<std::int64_t> summary_model_id;
    std::optional<std::int64_t> last_extracted_at;
    std::optional<std::int64_t> last_analyzed_at;
    std::optional<std::int64_t> last_accessed_at;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

Json to_json(const DocumentIndexEntry& entry);

// The values one indexer write sets.
struct DocumentIndexFields {
    std::int64_t workspace_id = 0;
    std::string path;
    std::string relative_path;
    std::string extension;
    std::int64_t size = 0;
    std::int64_t modified_at = 0;
    std::optional<std::string> content_hash;
    std::string extract_status;
    std::int64_t char_count = 0;
    std::optional<std::string> cache_rel_path;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;  // stored cut to 300 characters
};

std::optional<DocumentIndexEntry> get_document_entry(Connection& connection, std::int64_t workspace_id,
                                                     std::string_view path);
// Ordered by relative_path.
std::vector<DocumentIndexEntry> query_workspace_document_entries(Connection& connection, std::int64_t workspace_id);
// The same for several workspaces in one pass over the table rather than one search
// per workspace (which reads rows scattered over the whole table).
std::map<std::int64_t, std::vector<DocumentIndexEntry>> query_document_entries_by_workspace(
    Connection& connection, const std::vector<std::int64_t>& workspace_ids);
// The same rows as the JSON array of their to_json records, written straight from the rows.
JsonText query_workspace_document_entries_json(Connection& connection, std::int64_t workspace_id);
// One page of those rows, in the same order.
JsonText query_workspace_document_page_json(Connection& connection, std::int64_t workspace_id, std::uint64_t offset,
                                            std::uint32_t limit);
void upsert_document_entry(Connection& connection, const DocumentIndexFields& row);
void update_document_summary(Connection& connection, std::int64_t workspace_id, std::string_view path,
                             std::string_view summary, std::string_view summary_hash);
void delete_document_entry(Connection& connection, std::int64_t workspace_id, std::string_view path);

void record_cache_entry(Connection& connection, std::string_view category, std::string_view relative_path,
                        const std::optional<std::string>& content_hash, std::int64_t size_bytes,
                        const std::optional<std::string>& owner_type, std::optional<std::int64_t> owner_id);
void touch_cache_entry(Connection& connection, std::string_view relative_path);

struct WorkspaceDocumentStatus {
    std::int64_t workspace_id = 0;
    std::uint64_t total = 0;
    std::uint64_t ready = 0;
    std::uint64_t pending = 0;
    std::uint64_t unsupported = 0;
    std::uint64_t failed = 0;
    std::uint64_t needs_ocr = 0;
    std::uint64_t too_large = 0;
    std::optional<std::int64_t> last_indexed_at;
};

Json to_json(const WorkspaceDocumentStatus& status);

// Counts the workspace's rows by status; no check that the workspace exists.
WorkspaceDocumentStatus get_workspace_document_status(Connection& connection, std::int64_t workspace_id);

struct DocumentIndexResult {
    std::int64_t workspace_id = 0;
    std::uint64_t scanned = 0;
    std::uint64_t ready = 0;
    std::uint64_t reused = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
};

Json to_json(const DocumentIndexResult& result);

}  // namespace qalo
