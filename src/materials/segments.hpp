#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materials/material_notes.hpp"
#include "util/json.hpp"
#include "util/relevance.hpp"

namespace qalo {

class Connection;
struct Evidence;
struct ExtractedText;

struct Segment {
    std::string text;
    std::string locator;
    std::string kind;  // "extracted_text" or "model_interpretation"
};

inline constexpr std::string_view local_reader_key = "local-text-v1";

// The text in chunks of `size` characters, located "正文字符 {first}–{last}".
std::vector<Segment> cut_text_segments(std::string_view text, std::size_t size = 3500);

// Replaces the material's segments (only when they differ; the old ones become deleted
// sources), records status, note (with its code) and reader, and writes the reading cache, in one
// transaction guarded by the revision the reading started from. Throws DbError.
void save_material_reading(Connection& connection, std::int64_t material_id, std::int64_t expected_revision,
                           std::string_view reader_key, const std::vector<Segment>& segments, bool partial,
                           const MaterialNote& note);

// Stores the cached reading of the material's content by that reader, if any.
bool apply_cached_reading(Connection& connection, std::int64_t material_id, std::string_view reader_key);

// Reads the stored copy with the text extractor; false when it gives no usable text,
// and then `unread` (when given) receives what the extractor found.
bool read_material_locally(Connection& connection, const std::filesystem::path& attachments,
                           std::int64_t material_id, ExtractedText* unread = nullptr);

// Segments of materials in status ready or partial, of one expert or all, and with
// work ids only of experts linked to one of those works.
std::int64_t count_usable_material_segments(Connection& connection, std::optional<std::int64_t> expert_id,
                                            const std::vector<std::int64_t>& work_ids);

// At most 100 sources of those segments, chosen among all of them: most question hits
// first, equal hits newest material first in reading order; each hashed over its whole
// row, so a changed material gives a changed hash.
std::vector<Evidence> select_material_segment_sources(Connection& connection, std::optional<std::int64_t> expert_id,
                                                      const std::vector<std::int64_t>& work_ids,
                                                      const RetrievalQuery& query);
std::vector<Evidence> select_material_segment_sources(Connection& connection, std::optional<std::int64_t> expert_id,
                                                      const std::vector<std::int64_t>& work_ids,
                                                      std::string_view question);

// Rows as {"text","locator"} become extracted segments.
std::vector<Segment> segments_from_rows(const std::vector<Json>& rows);

// The material a cited segment belongs to, checked against the cited content.
std::int64_t resolve_cited_segment_material(Connection& connection, std::int64_t material_id,
                                            std::optional<std::int64_t> segment_id,
                                            const std::optional<std::string>& expected_blob_hash);

// {"material": row, "segments": [{kind, locator, text}]}.
Json get_material_preview(Connection& connection, std::int64_t material_id, std::optional<std::int64_t> segment_id,
                          const std::optional<std::string>& expected_blob_hash);

}  // namespace qalo
