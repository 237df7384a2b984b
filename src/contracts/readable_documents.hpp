#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contracts/readable_document.hpp"

namespace qalo {

class Connection;

inline constexpr std::string_view readable_schema_hash = "qalo-readable-v1-20260910";

struct ReadableDocumentRow {
    std::string owner_kind;
    std::string owner_id;
    std::string schema_version;
    AiDocument document;
    std::int64_t revision = 0;
    std::int64_t updated_at = 0;
};

// A stored row whose document no longer reads: shown with a marker, never repaired.
struct UnreadableDocumentRow {
    std::string owner_kind;
    std::string owner_id;
    std::string schema_version;
    std::int64_t revision = 0;
    std::int64_t updated_at = 0;
    std::string reason;  // the reader's message
};

using StoredReadableDocument = std::variant<ReadableDocumentRow, UnreadableDocumentRow>;

// The owner's stored document, arguments as passed; none without a row. A document that
// no longer reads throws the database layer's conversion error carrying the reader's message.
std::optional<ReadableDocumentRow> get_readable_document(Connection& c, std::string_view owner_kind,
                                                         std::string_view owner_id);

// The same row for lists and sessions: an unreadable document comes back marked, so one
// bad row does not fail the whole listing. Database errors still throw.
std::optional<StoredReadableDocument> find_readable_document(Connection& c, std::string_view owner_kind,
                                                             std::string_view owner_id);

// What a listing attaches under "document": the document, or the marker
// {"unreadable":true,"schema_version":…,"message":"AI 文档无法读取，原文保留待核对"}.
Json to_json(const StoredReadableDocument& stored);

// Inserts or revises the owner's document (trimmed owner kind and id). Blank owner:
// a Refusal "AI 文档缺少归属"; a document that cannot be written: "AI 文档无法保存".
// One statement on the caller's connection, so it joins the caller's transaction.
void save_readable_document(Connection& c, std::string_view owner_kind, std::string_view owner_id,
                            const AiDocument& document, std::string_view input_fingerprint,
                            std::string_view prompt_version, std::string_view model_description);

}  // namespace qalo
