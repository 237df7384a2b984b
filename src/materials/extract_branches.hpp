#pragma once
#include <string>
#include <string_view>

#include "materials/extract.hpp"

// What the extraction branches share; extract.cpp alone includes this.
namespace qalo::extract_detail {

// The text of a branch, or its failure.
struct BranchText {
    ExtractStatus status = ExtractStatus::ready;
    std::string text;
    std::string message;
    bool pictures = false;  // the document holds images its text cannot
};

inline BranchText branch_failure(ExtractStatus status, std::string message) {
    return {status, {}, std::move(message)};
}

std::string errno_text(int error);

// The checked file (an open descriptor) through the helper process.
BranchText extract_pdf_text(int fd);
BranchText extract_docx_text(std::string bytes);
// UTF-8 (with or without BOM), UTF-16 (with BOM, or told by its zero bytes), else the
// declared charset when there is one, else GBK.
BranchText decode_text_file(std::string bytes, std::string_view declared_charset = {});
// The charset an HTML page declares in a <meta> of its first 1024 bytes; empty when none.
std::string declared_html_charset(std::string_view bytes);
// The visible text of an HTML page (UTF-8): no markup, scripts or styles; entities decoded.
BranchText html_visible_text(std::string_view utf8);

// libxml2's one-time set-up, before any parser is made.
void init_xml();

// Presentation-form ligatures (U+FB00–FB06) as their letters.
void fold_ligatures(std::string& text);

}  // namespace qalo::extract_detail
