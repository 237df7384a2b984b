#pragma once
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json_reader.hpp"

// The versioned form in which model prose reaches the user: sections of blocks whose
// every sentence declares its basis and cites its evidence.
namespace qalo {
// Its own namespace: `Statement` and `Table` are also database words.
namespace readable {

inline constexpr std::string_view readable_schema_version = "qalo.readable.v1";

enum class Basis { fact, inference, suggestion, unknown };

struct Citation {
    std::string source_id;
    std::string quote;
    bool operator==(const Citation&) const = default;
};

struct Statement {
    std::string text;
    Basis basis = Basis::unknown;
    std::vector<Citation> citations;
    bool operator==(const Statement&) const = default;
};

struct Paragraph {
    Statement content;
    bool operator==(const Paragraph&) const = default;
};
struct Bullets {
    std::vector<Statement> items;
    bool operator==(const Bullets&) const = default;
};
struct Numbered {
    std::vector<Statement> items;
    bool operator==(const Numbered&) const = default;
};
struct Table {
    std::vector<std::string> columns;            // headings are plain texts
    std::vector<std::vector<Statement>> rows;    // cells left to right
    bool operator==(const Table&) const = default;
};
using Block = std::variant<Paragraph, Bullets, Numbered, Table>;

struct Section {
    std::string title;
    std::vector<Block> blocks;
    bool operator==(const Section&) const = default;
};

struct AiDocument {
    std::string schema_version;
    std::string title;
    std::vector<Section> sections;
    bool operator==(const AiDocument&) const = default;
};

std::string_view basis_name(Basis basis);

// The statements of one block in reading order (table cells row by row).
std::vector<const Statement*> statements(const Block& block);

// Strict record readers: every field required, unknown and repeated keys refused, the
// array form accepted. Throw JsonReadError.
AiDocument read_ai_document_text(std::string_view text);
AiDocument read_ai_document(const Json& value, const JsonDocument* document = nullptr);
Citation read_citation(const Json& value, const JsonDocument* document);
Statement read_statement(const Json& value, const JsonDocument* document);

// Keys in field order; a block's "type" first. Compact text; writing then reading gives
// an equal document. The text form throws for invalid UTF-8 in a text.
Json to_json(const AiDocument& document);
Json to_json(const Citation& citation);
Json citations_to_json(const std::vector<Citation>& citations);
std::string write_ai_document(const AiDocument& document);

// A reply accepted as a readable document, or AiOutputError naming the first fault.
AiDocument check_readable_document(std::string_view reply);

}  // namespace readable

using readable::to_json;
using readable::AiDocument;
using readable::Basis;
using readable::basis_name;
using readable::Block;
using readable::check_readable_document;
using readable::Citation;
using readable::to_json;
using readable::citations_to_json;
using readable::read_ai_document;
using readable::read_ai_document_text;
using readable::read_citation;
using readable::readable_schema_version;
using readable::Section;
using readable::statements;
using readable::write_ai_document;

}  // namespace qalo
