/*
 * Converts model documents between JSON and typed sections, blocks and statements, and decides
 * whether one is fit to show. The work is split in two: the read_ functions test only the shape
 * and throw JsonReadError, the check_ functions test the content and throw AiOutputError.
 * check_readable_document joins them for a fresh reply, while read_ai_document_text stops after
 * the shape. The to_json side writes the object form under the same field names the readers ask
 * for.
 */
#include "contracts/readable_document.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/model_output.hpp"
#include "util/utf8.hpp"

namespace qalo::readable {
namespace {

using Names = std::span<const std::string_view>;

// The position is the numeric value of Basis: read_basis casts the index and basis_name indexes
// with the value. Reordering one without the other would relabel statements without an error.
constexpr std::array<std::string_view, 4> basis_names = {"fact", "inference", "suggestion", "unknown"};
constexpr std::array<std::string_view, 3> document_fields = {"schema_version", "title", "sections"};
constexpr std::array<std::string_view, 2> section_fields = {"title", "blocks"};
constexpr std::array<std::string_view, 3> statement_fields = {"text", "basis", "citations"};
constexpr std::array<std::string_view, 2> citation_fields = {"source_id", "quote"};
// A block's fields behind its "type", which the object form may hold anywhere.
constexpr std::array<std::string_view, 2> paragraph_fields = {"type", "content"};
constexpr std::array<std::string_view, 2> list_fields = {"type", "items"};
constexpr std::array<std::string_view, 3> table_fields = {"type", "columns", "rows"};

RecordReader strict(const JsonDocument* document) { return {document, RecordMode::strict}; }

Basis read_basis(const Json* member) {
    const std::string& word = json_text(member, "basis");
    for (std::size_t i = 0; i < basis_names.size(); ++i) {
        if (word == basis_names[i]) return static_cast<Basis>(i);
    }
    throw JsonReadError(fmt::format("unknown variant `{}`, expected one of fact, inference, suggestion, unknown", word));
}

std::vector<Statement> read_statements(const Json* member, std::string_view name, const JsonDocument* document) {
    std::vector<Statement> out;
    for (const Json& item : json_array(member, name)) out.push_back(read_statement(item, document));
    return out;
}

// The type decides the field list, so it is read on its own first. A block may be an object or an
// array by position: ["paragraph", {...}] has 2 elements, a table has 3, and another length is
// refused.
Block read_block(const Json& value, const JsonDocument* document) {
    // The kind first, then the kind's own fields (from index 1 in both forms).
    std::string kind;
    std::vector<const Json*> members;
    // Fills members in the order of names, so that the indexes used below mean the same in both
    // forms. The pointers refer into value and own nothing.
    const auto fields_of = [&](Names names) {
        if (value.is_array()) {
            if (value.size() != names.size()) {
                throw JsonReadError(fmt::format("invalid length {}, expected {}", value.size(), names.size()));
            }
            members.clear();
            for (const Json& item : value) members.push_back(&item);
        } else {
            members = strict(document).fields(value, names);
        }
    };
    if (value.is_array()) {
        if (value.empty()) throw JsonReadError("missing field `type`");
        kind = json_text(&value[0], "type");
    } else if (value.is_object()) {
        const auto type = value.find("type");
        kind = json_text(type == value.end() ? nullptr : &*type, "type");
    } else {
        throw JsonReadError("invalid type: expected a block");
    }
    if (kind == "paragraph") {
        fields_of(paragraph_fields);
        return Paragraph{read_statement(json_required(members[1], "content"), document)};
    }
    if (kind == "bullets" || kind == "numbered") {
        fields_of(list_fields);
        auto items = read_statements(members[1], "items", document);
        if (kind == "bullets") return Bullets{std::move(items)};
        return Numbered{std::move(items)};
    }
    if (kind == "table") {
        fields_of(table_fields);
        Table table{json_texts(members[1], "columns"), {}};
        // Each row is itself a list of statements. Its width is not compared with the columns
        // here; check_block does that.
        for (const Json& row : json_array(members[2], "rows")) table.rows.push_back(read_statements(&row, "rows", document));
        return table;
    }
    throw JsonReadError(fmt::format("unknown variant `{}`, expected one of paragraph, bullets, numbered, table", kind));
}

Section read_section(const Json& value, const JsonDocument* document) {
    const auto m = strict(document).fields(value, section_fields);
    Section section{json_text(m[0], "title"), {}};
    for (const Json& block : json_array(m[1], "blocks")) section.blocks.push_back(read_block(block, document));
    return section;
}

Json statement_to_json(const Statement& statement) {
    return Json{{"text", statement.text}, {"basis", basis_name(statement.basis)},
                {"citations", citations_to_json(statement.citations)}};
}

Json statements_to_json(const std::vector<Statement>& items) {
    // Starts as an explicit array: a default Json is null and would stay null for an empty list.
    Json out = Json::array();
    for (const Statement& s : items) out.push_back(statement_to_json(s));
    return out;
}

Json block_to_json(const Block& block) {
    // One overload per alternative: a new kind of block fails to compile here until it can be
    // written.
    struct Writer {
        Json operator()(const Paragraph& b) const {
            return Json{{"type", "paragraph"}, {"content", statement_to_json(b.content)}};
        }
        Json operator()(const Bullets& b) const { return Json{{"type", "bullets"}, {"items", statements_to_json(b.items)}}; }
        Json operator()(const Numbered& b) const {
            return Json{{"type", "numbered"}, {"items", statements_to_json(b.items)}};
        }
        Json operator()(const Table& b) const {
            Json rows = Json::array();
            for (const auto& row : b.rows) rows.push_back(statements_to_json(row));
            return Json{{"type", "table"}, {"columns", b.columns}, {"rows", std::move(rows)}};
        }
    };
    return std::visit(Writer{}, block);
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

AiOutputError fault(const char* code, const char* message) { return {code, message}; }

// A fact or an inference needs at least one citation; a suggestion or unknown may have none, but
// what it does cite is tested too. Only blankness is tested: whether source_id names an existing
// source is not decided here.
void check_statement(const Statement& s) {
    if (blank(s.text)) throw fault("AI_OUTPUT_EMPTY_TEXT", "模型返回了空白文字");
    if ((s.basis == Basis::fact || s.basis == Basis::inference) && s.citations.empty()) {
        throw fault("AI_OUTPUT_SOURCE_REQUIRED", "事实和推断需要可核对的来源");
    }
    for (const Citation& c : s.citations) {
        if (blank(c.source_id) || blank(c.quote)) throw fault("AI_OUTPUT_SOURCE_INVALID", "模型返回的来源标识或摘录为空");
    }
}

void check_block(const Block& block) {
    if (const auto* table = std::get_if<Table>(&block)) {
        // With 3 columns, a row of 2 statements is refused. A table that passes has at least one
        // cell, so the empty-block fault below can come only from bullets or numbered lists.
        bool invalid = table->columns.empty() || table->rows.empty();
        for (const auto& row : table->rows) invalid = invalid || row.size() != table->columns.size();
        if (invalid) throw fault("AI_OUTPUT_TABLE_INVALID", "模型返回的表格列数不一致");
    }
    const auto items = statements(block);
    if (items.empty()) throw fault("AI_OUTPUT_EMPTY_BLOCK", "模型返回了空白内容块");
    for (const Statement* s : items) check_statement(*s);
}

}  // namespace

std::string_view basis_name(Basis basis) { return basis_names[static_cast<std::size_t>(basis)]; }

// The pointers lead into block, so it must outlive the result and stay unchanged meanwhile. Table
// cells come row by row, left to right.
std::vector<const Statement*> statements(const Block& block) {
    std::vector<const Statement*> out;
    if (const auto* p = std::get_if<Paragraph>(&block)) {
        out.push_back(&p->content);
    } else if (const auto* b = std::get_if<Bullets>(&block)) {
        for (const auto& s : b->items) out.push_back(&s);
    } else if (const auto* n = std::get_if<Numbered>(&block)) {
        for (const auto& s : n->items) out.push_back(&s);
    } else {
        // Whatever is not one of the three kinds above must be a Table; a new alternative without
        // a branch would make std::get throw.
        for (const auto& row : std::get<Table>(block).rows) {
            for (const auto& s : row) out.push_back(&s);
        }
    }
    return out;
}

Citation read_citation(const Json& value, const JsonDocument* document) {
    const auto m = strict(document).fields(value, citation_fields);
    return {json_text(m[0], "source_id"), json_text(m[1], "quote")};
}

Statement read_statement(const Json& value, const JsonDocument* document) {
    // Members come back in the order of statement_fields, which is why m[0] is the text, m[1] the
    // basis and m[2] the citations; reordering that array means renumbering here.
    const auto m = strict(document).fields(value, statement_fields);
    Statement statement{json_text(m[0], "text"), read_basis(m[1]), {}};
    for (const Json& c : json_array(m[2], "citations")) statement.citations.push_back(read_citation(c, document));
    return statement;
}

AiDocument read_ai_document(const Json& value, const JsonDocument* document) {
    const auto m = strict(document).fields(value, document_fields);
    AiDocument out{json_text(m[0], "schema_version"), json_text(m[1], "title"), {}};
    for (const Json& section : json_array(m[2], "sections")) out.sections.push_back(read_section(section, document));
    return out;
}

// Shape only: a blank title, another schema_version or an uneven table gets through, and a reader
// error leaves as JsonReadError, not as an AI_OUTPUT_ code.
AiDocument read_ai_document_text(std::string_view text) {
    const JsonDocument document = read_outside_json(text);
    return read_ai_document(document.root(), &document);
}

Json to_json(const Citation& citation) {
    return Json{{"source_id", citation.source_id}, {"quote", citation.quote}};
}

Json citations_to_json(const std::vector<Citation>& citations) {
    Json out = Json::array();
    for (const Citation& c : citations) out.push_back(to_json(c));
    return out;
}

Json to_json(const AiDocument& document) {
    Json sections = Json::array();
    for (const Section& section : document.sections) {
        Json blocks = Json::array();
        for (const Block& block : section.blocks) blocks.push_back(block_to_json(block));
        sections.push_back(Json{{"title", section.title}, {"blocks", std::move(blocks)}});
    }
    return Json{{"schema_version", document.schema_version}, {"title", document.title}, {"sections", std::move(sections)}};
}

// dump with default settings throws on text that is not UTF-8.
std::string write_ai_document(const AiDocument& document) { return to_json(document).dump(); }

// Goes from the outside in and stops at the first fault, so a reply with a blank title and an
// uneven table reports only AI_OUTPUT_EMPTY.
AiDocument check_readable_document(std::string_view reply) {
    // Stands outside the try, so that size, parse and depth errors keep their own codes.
    const JsonDocument parsed = read_model_json(reply);
    AiDocument document;
    try {
        document = read_ai_document(parsed.root(), &parsed);
    } catch (const JsonReadError&) {
        throw output_schema_mismatch();
    }
    // Comes after the shape check: a reply whose fields do not fit ends as a schema mismatch,
    // whatever version it states.
    if (document.schema_version != readable_schema_version) {
        throw fault("AI_OUTPUT_VERSION_UNSUPPORTED", "模型输出版本无法读取");
    }
    if (blank(document.title) || document.sections.empty()) throw fault("AI_OUTPUT_EMPTY", "模型没有返回可供阅读的内容");
    for (const Section& section : document.sections) {
        if (blank(section.title) || section.blocks.empty()) {
            throw fault("AI_OUTPUT_EMPTY_SECTION", "模型返回了空白内容分组");
        }
        for (const Block& block : section.blocks) check_block(block);
    }
    return document;
}

}  // namespace qalo::readable
