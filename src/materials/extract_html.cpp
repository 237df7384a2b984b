#include <memory>
#include <string_view>
#include <vector>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include "materials/extract_branches.hpp"
#include "util/utf8.hpp"

namespace qalo::extract_detail {
namespace {

// Deeper than any page a person reads; a deeper tree is cut there rather than recursed into.
constexpr int kMaxDepth = 256;

constexpr std::string_view kHidden[] = {"head", "script", "style", "noscript", "template", "iframe", "object", "svg"};
constexpr std::string_view kBlocks[] = {
    "address", "article", "aside",  "blockquote", "body",   "br",      "caption", "dd",      "details", "div",
    "dl",      "dt",      "figcaption", "figure", "footer", "form",    "h1",      "h2",      "h3",      "h4",
    "h5",      "h6",      "header", "hr",         "li",     "main",    "nav",     "ol",      "p",       "pre",
    "section", "summary", "table",  "tbody",      "thead",  "tfoot",   "tr",      "ul"};

bool listed(std::string_view name, const auto& names) {
    for (const std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

std::string_view name_of(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Visible text as a browser lays it out without styles: blocks on lines of their own,
// white space collapsed outside <pre>, table cells of a row separated by tabs, and
// images by their alternative text.
class VisibleText {
public:
    void element(const xmlNode* node, int depth) {
        const std::string_view name = name_of(node);
        if (depth > kMaxDepth || listed(name, kHidden)) return;
        if (name == "img") return alternative_text(node);
        const bool block = listed(name, kBlocks);
        const bool cell = name == "td" || name == "th";
        block_edge(block);
        if (cell && cells_.back()++ > 0) separator('\t');
        if (cell) ++open_cells_;
        if (name == "tr") cells_.push_back(0);
        if (name == "pre") ++preformatted_;
        for (const xmlNode* child = node->children; child != nullptr; child = child->next) visit(child, depth + 1);
        if (name == "pre") --preformatted_;
        if (name == "tr") cells_.pop_back();
        if (cell) --open_cells_;
        block_edge(block);
    }

    void visit(const xmlNode* node, int depth) {
        if (node->type == XML_ELEMENT_NODE) {
            element(node, depth);
        } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr) text(reinterpret_cast<const char*>(node->content));
        }
    }

    std::string take() { return std::move(out_); }

private:
    // A row stays one line: the paragraphs and breaks inside its cells are blanks.
    void block_edge(bool block) {
        if (!block) return;
        if (open_cells_ > 0) {
            pending_space_ = true;
        } else {
            line_break();
        }
    }

    void alternative_text(const xmlNode* node) {
        xmlChar* alt = xmlGetProp(node, BAD_CAST "alt");
        if (alt == nullptr) return;
        text(reinterpret_cast<const char*>(alt));
        xmlFree(alt);
    }

    void line_break() {
        if (!out_.empty() && out_.back() != '\n') out_ += '\n';
        pending_space_ = false;
    }

    void separator(char c) {
        out_ += c;
        pending_space_ = false;
    }

    void text(std::string_view value) {
        if (preformatted_ > 0) {
            out_.append(value);
            return;
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (is_html_space(c)) {
                pending_space_ = true;
                continue;
            }
            // A no-break space reads, and is searched for, as a space; it is never collapsed.
            if (value.substr(i, 2) == "\xC2\xA0") {
                out_ += ' ';
                pending_space_ = false;
                ++i;
                continue;
            }
            if (pending_space_ && !out_.empty() && out_.back() != '\n' && out_.back() != '\t') out_ += ' ';
            pending_space_ = false;
            out_ += c;
        }
    }

    std::string out_;
    std::vector<int> cells_{0};  // cells seen in each open row; the base entry stands for no row
    int preformatted_ = 0;
    int open_cells_ = 0;
    bool pending_space_ = false;
};

// The value after `key` and an equals sign, up to a quote, blank, ';', '/' or '>'.
std::string value_after(std::string_view text, std::string_view key) {
    std::size_t at = text.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    const auto skip = [&](std::string_view chars) {
        while (at < text.size() && chars.find(text[at]) != std::string_view::npos) ++at;
    };
    skip(" \t\r\n\f");
    if (at >= text.size() || text[at] != '=') return {};
    ++at;
    skip(" \t\r\n\f\"'");
    const std::size_t end = text.find_first_of(" \t\r\n\f\"';/>", at);
    return std::string(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

}  // namespace

// As a browser's pre-scan does, in short: the first <meta> naming a charset, or the
// XML declaration's encoding of an XHTML page.
std::string declared_html_charset(std::string_view bytes) {
    const std::string head = ascii_lower(bytes.substr(0, 1024));
    if (head.starts_with("<?xml")) {
        const std::string named = value_after(head.substr(0, head.find("?>")), "encoding");
        if (!named.empty()) return named;
    }
    for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
        const std::size_t end = head.find('>', at);
        const std::string named = value_after(std::string_view(head).substr(at, end == std::string::npos ? end : end - at),
                                              "charset");
        if (!named.empty()) return named;
    }
    return {};
}

BranchText html_visible_text(std::string_view utf8) {
    init_xml();
    // NONET: nothing is fetched; the text was decoded to UTF-8 already, whatever the page declares.
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                       HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
        &xmlFreeDoc);
    if (!document) return {ExtractStatus::ready, {}, {}};
    VisibleText visible;
    for (const xmlNode* node = document->children; node != nullptr; node = node->next) visible.visit(node, 0);
    std::string text = visible.take();
    while (!text.empty() && is_html_space(text.back())) text.pop_back();
    return {ExtractStatus::ready, std::move(text), {}};
}

}  // namespace qalo::extract_detail
