/*
 * Keeps one AI document per owner in `ai_readable_documents` as JSON text, and reads it back. Both
 * lookups run through `find_readable_document`, which turns a document that fails to parse into an
 * `UnreadableDocumentRow` value. `get_readable_document` then raises that value as a database
 * error, while `to_json` renders it as a marker for listings. Saving is a single upsert that also
 * counts revisions.
 */
#include "contracts/readable_documents.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Position of `document_json` in the SELECT list of `find_readable_document`. The conversion error
// in `get_readable_document` reports it too, so a reordered SELECT must change this number as well
// as the literal indexes.
constexpr int document_json_column = 3;

}  // namespace

std::optional<StoredReadableDocument> find_readable_document(Connection& c, std::string_view owner_kind,
                                                             std::string_view owner_id) {
    // `Statement` is the database one here: the readable `Statement` stays inside its own
    // namespace and is not re-exported into `qalo`.
    Statement row = c.query(
        "SELECT owner_kind,owner_id,schema_version,document_json,revision,updated_at FROM ai_readable_documents "
        "WHERE owner_kind=?1 AND owner_id=?2",
        owner_kind, owner_id);
    if (!row.step()) return std::nullopt;
    std::string kind = row.get_text(0);
    std::string id = row.get_text(1);
    std::string version = row.get_text(2);
    const std::int64_t revision = row.get_int(4);
    const std::int64_t updated_at = row.get_int(5);
    try {
        // Parsing finishes before the strings are moved on the next line, so when it throws, the
        // catch still finds `kind`, `id` and `version` intact.
        AiDocument document = read_ai_document_text(row.get_text(document_json_column));
        return ReadableDocumentRow{std::move(kind), std::move(id), std::move(version), std::move(document), revision,
                                   updated_at};
    } catch (const JsonReadError& e) {
        return UnreadableDocumentRow{std::move(kind), std::move(id), std::move(version), revision, updated_at, e.what()};
    }
}

std::optional<ReadableDocumentRow> get_readable_document(Connection& c, std::string_view owner_kind,
                                                         std::string_view owner_id) {
    auto stored = find_readable_document(c, owner_kind, owner_id);
    if (!stored) return std::nullopt;
    if (auto* bad = std::get_if<UnreadableDocumentRow>(&*stored)) {
        throw DbError::mismatch(
            fmt::format("Conversion error from type Text at index: {}, {}", document_json_column, bad->reason));
    }
    return std::get<ReadableDocumentRow>(std::move(*stored));
}

Json to_json(const StoredReadableDocument& stored) {
    if (const auto* row = std::get_if<ReadableDocumentRow>(&stored)) return to_json(row->document);
    const auto& bad = std::get<UnreadableDocumentRow>(stored);
    return Json{{"unreadable", true}, {"schema_version", bad.schema_version}, {"message", "AI 文档无法读取，原文保留待核对"}};
}

void save_readable_document(Connection& c, std::string_view owner_kind, std::string_view owner_id,
                            const AiDocument& document, std::string_view input_fingerprint,
                            std::string_view prompt_version, std::string_view model_description) {
    // Only saving trims. The lookups compare their arguments as passed, so a document saved under
    // " a " is found with "a".
    const std::string_view kind = trim_white_space(owner_kind);
    const std::string_view id = trim_white_space(owner_id);
    if (kind.empty() || id.empty()) throw Refusal("contracts.document_owner_missing", "AI 文档缺少归属");
    std::string text;
    try {
        // Serialized before any SQL runs, so a document that cannot be written leaves the stored
        // row and its revision untouched.
        text = write_ai_document(document);
    } catch (const std::exception&) {
        throw Refusal("contracts.document_unsaved", "AI 文档无法保存");
    }
    // A repeated save keeps `created_at`, because the conflict branch does not set it, and adds
    // one to the stored revision: 4 becomes 5. On a first save the revision comes from the
    // column's default. `?9` fills both timestamps, so they start out equal.
    c.execute(
        "INSERT INTO ai_readable_documents(owner_kind,owner_id,schema_version,schema_hash,document_json,"
        "input_fingerprint,prompt_version,model_description,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9) "
        "ON CONFLICT(owner_kind,owner_id) DO UPDATE SET schema_version=excluded.schema_version,"
        "schema_hash=excluded.schema_hash,document_json=excluded.document_json,"
        "input_fingerprint=excluded.input_fingerprint,prompt_version=excluded.prompt_version,"
        "model_description=excluded.model_description,revision=ai_readable_documents.revision+1,"
        "updated_at=excluded.updated_at",
        kind, id, document.schema_version, readable_schema_hash, text, input_fingerprint, prompt_version,
        model_description, unix_now());
}

}  // namespace qalo
