#pragma once
#include <string>

#include "materials/extract.hpp"

// What the extraction branches share; extract.cpp alone includes this.
namespace qalo::extract_detail {

// The text of a branch, or its failure.
struct BranchText {
    ExtractStatus status = ExtractStatus::ready;
    std::string text;
    std::string message;
};

inline BranchText branch_failure(ExtractStatus status, std::string message) {
    return {status, {}, std::move(message)};
}

std::string errno_text(int error);

// The checked file (an open descriptor) through the helper process.
BranchText extract_pdf_text(int fd);
BranchText extract_docx_text(std::string bytes);
// UTF-8 (with or without BOM), UTF-16 with BOM, else GBK.
BranchText decode_text_file(std::string bytes);

}  // namespace qalo::extract_detail
