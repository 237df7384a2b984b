/*
 * Turns the bytes of a Word package into plain text. The archive is opened in memory, and the
 * listed parts are streamed one after another through libxml2's pull reader into a single string.
 * Within a part, TableRows picks the separator written before a cell or paragraph, and SpaceScopes
 * tells whether a piece of text keeps its outer blanks; both start fresh with the next part. XML
 * that cannot be read fails the whole extraction, and the text gathered from earlier parts is then
 * dropped.
 */
#include "materials/extract_branches.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/zip_reader.hpp"

namespace qalo::extract_detail {
namespace {

// A DOCX part is XML that rarely compresses beyond 20:1; a bomb does far more.
constexpr ZipLimits kDocxPartLimits{64u << 20, 100, 1u << 20};

// The output follows this order: the body first, then header, footer and notes. A part the package
// lacks is passed over.
const std::string_view kDocxParts[] = {"word/document.xml", "word/header1.xml", "word/footer1.xml",
                                       "word/footnotes.xml", "word/endnotes.xml"};

// Inner blanks stay. For " a b \n" begin is 1 and the last kept index is 3, so 3 - 1 + 1 = 3
// characters remain: "a b". The result is a view into the caller's buffer.
std::string_view trim_xml_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Which open elements keep their blanks: xml:space holds for an element and all it
// holds until one of them says otherwise. Word writes "preserve" on every run text
// that starts or ends with a blank.
class SpaceScopes {
public:
    void open(xmlTextReader* reader) {
        // An element without the attribute takes its parent's answer; at the root that is false.
        // An element with it decides anew, and a value other than "preserve" means trimming.
        bool preserve = !scopes_.empty() && scopes_.back();
        if (xmlChar* value = xmlTextReaderGetAttribute(reader, BAD_CAST "xml:space")) {
            preserve = xmlStrEqual(value, BAD_CAST "preserve") != 0;
            // The reader hands out an allocated copy of the attribute, which the caller has to
            // free.
            xmlFree(value);
        }
        // Pushed even when the answer did not change, so that the matching close() removes this
        // element's entry and not its parent's.
        scopes_.push_back(preserve);
    }
    void close() {
        if (!scopes_.empty()) scopes_.pop_back();
    }
    bool preserve() const { return !scopes_.empty() && scopes_.back(); }

private:
    std::vector<bool> scopes_;
};

// Pictures, charts and embedded objects live in parts of their own.
bool holds_pictures(const ZipReader& archive) {
    return std::any_of(archive.entries().begin(), archive.entries().end(), [](const ZipEntry& entry) {
        const std::string_view name = entry.name;
        return name.starts_with("word/media/") || name.starts_with("word/charts/") || name.starts_with("word/embeddings/");
    });
}

// Called by libxml2 during a read; `sink` is the std::string registered with the handler. A
// non-empty string means an error is already held, so follow-up errors do not replace the first
// one. Warnings are below XML_ERR_ERROR and are ignored.
void keep_first_error(void* sink, xmlErrorPtr error) {
    auto& first = *static_cast<std::string*>(sink);
    if (!first.empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
    std::string message(trim_white_space(error->message != nullptr ? error->message : "XML 错误"));
    std::replace(message.begin(), message.end(), '\n', ' ');
    first = fmt::format("{}（第 {} 行）", message, error->line);
}

// A table row is one line, its cells separated by tabs and the paragraphs of a cell
// by spaces; outside tables every paragraph starts a line.
class TableRows {
public:
    void open_row() { rows_.push_back({}); }
    void close_row() {
        if (!rows_.empty()) rows_.pop_back();
    }
    // Writes the separator before the cell, not after it. A row with the cells "A" and "B", "C"
    // (two paragraphs) gives "\nA", then "\tB", then " C", so the line reads "A\tB C".
    void open_cell(std::string& out) {
        if (rows_.empty()) return;
        Row& row = rows_.back();
        out += row.cells++ == 0 ? '\n' : '\t';
        row.paragraphs = 0;
    }
    // The first paragraph of a cell adds nothing, because open_cell has just written the
    // separator.
    void open_paragraph(std::string& out) {
        if (rows_.empty() || rows_.back().cells == 0) {
            out += '\n';
        } else if (rows_.back().paragraphs++ > 0) {
            out += ' ';
        }
    }

private:
    struct Row {
        int cells = 0;
        int paragraphs = 0;
    };
    // A stack, since a cell may hold another table: the inner row counts its own cells, and the
    // outer row's counts continue once it closes.
    std::vector<Row> rows_;
};

// Appends the text of one WordprocessingML part; the reader's error text on failure.
std::optional<std::string> append_part_text(std::string_view name, const std::string& xml, std::string& out) {
    init_xml();
    // No XML_PARSE_NOENT, DTDLOAD or DTDATTR: entities stay unexpanded and nothing is fetched.
    const std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET),
        &xmlFreeTextReader);
    if (!reader) return fmt::format("{}：XML 读取器无法创建", name);
    std::string error;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), keep_first_error, &error);
    TableRows rows;
    SpaceScopes spaces;
    int tab_stops = 0;
    int rc;
    // Read gives 1 for a node, 0 at the end and a negative value on an error. rc is declared
    // outside the loop so that the last two can be told apart afterwards.
    while ((rc = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
            case XML_READER_TYPE_ELEMENT: {
                const std::string_view tag = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
                const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
                // The reader reports no end element for `<x/>`. Opening a scope, a tab list or a
                // row for one would leave it open for the rest of the part.
                if (!empty) spaces.open(reader.get());
                if (tag == "w:tabs" && !empty) ++tab_stops;
                if (tag == "w:tr" && !empty) {
                    rows.open_row();
                } else if (tag == "w:tc") {
                    rows.open_cell(out);
                } else if (empty) {
                    // Tab stops in paragraph properties end in "tab" too, and are no text.
                    if (tag.ends_with("tab") && tab_stops == 0) out += '\t';
                    if (tag == "w:br" || tag == "w:cr") out += '\n';
                } else if (tag.ends_with('p')) {
                    rows.open_paragraph(out);
                }
                break;
            }
            case XML_READER_TYPE_END_ELEMENT: {
                const std::string_view tag = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
                spaces.close();
                if (tag == "w:tabs") --tab_stops;
                if (tag == "w:tr") rows.close_row();
                break;
            }
            // A run text made of blanks alone arrives as a white-space node, not as text. Without
            // these cases the blank between two words in separate runs would be lost.
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
                const xmlChar* value = xmlTextReaderConstValue(reader.get());
                if (value == nullptr) break;
                const std::string_view text = reinterpret_cast<const char*>(value);
                out += spaces.preserve() ? text : trim_xml_space(text);
                break;
            }
            // Character references and the predefined entities such as &amp; arrive as ordinary
            // text. Another reference has no text to append, so the part fails rather than losing
            // words silently.
            case XML_READER_TYPE_ENTITY_REFERENCE: {
                const char* entity = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
                return fmt::format("{}：无法解析实体引用 &{};", name, entity != nullptr ? entity : "");
            }
            default: break;
        }
    }
    if (rc < 0) return fmt::format("{}：{}", name, error.empty() ? "XML 格式错误" : error);
    return std::nullopt;
}

}  // namespace

void init_xml() {
    // The HTML branch calls this too. call_once lets threads that extract at the same time share
    // one initialisation, and late callers wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

BranchText extract_docx_text(std::string bytes) {
    // Optional so that construction can sit inside the try block while the archive lives on for
    // the loop and the picture check.
    std::optional<ZipReader> archive;
    try {
        archive.emplace(ZipReader::from_bytes(std::move(bytes)));
    } catch (const ZipError& error) {
        return branch_failure(ExtractStatus::failed_parse, error.what());
    }
    std::string out;
    for (const std::string_view name : kDocxParts) {
        const ZipEntry* entry = archive->find(name);
        if (entry == nullptr) continue;
        ZipOpenEntry opened;
        try {
            opened = archive->open(*entry);
        } catch (const ZipError&) {
            continue;
        }
        std::string xml;
        try {
            xml = archive->read(opened, kDocxPartLimits);
        } catch (const ZipError& error) {
            return branch_failure(ExtractStatus::failed_parse, error.what());
        }
        if (auto error = append_part_text(name, xml, out)) return branch_failure(ExtractStatus::failed_parse, *error);
    }
    return {ExtractStatus::ready, std::move(out), {}, holds_pictures(*archive)};
}

}  // namespace qalo::extract_detail
