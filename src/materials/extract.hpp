#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/coded_error.hpp"

namespace qalo {

enum class ExtractStatus : std::uint8_t { ready, unsupported, too_large, needs_ocr, failed_parse, failed_encoding };

// Files larger than this are not read; the message an unlisted type gets.
inline constexpr std::uint64_t extract_max_file_size = 52'428'800;
inline constexpr std::string_view extract_not_listed = "文件类型未在正文白名单中";

// In the user's words: a file of a type that cannot be read yet (by its name's
// extension) as text and coded, and a file that holds no text.
std::string unreadable_type_text(std::string_view file_name);
CodedError unreadable_type_note(std::string_view file_name);
inline constexpr std::string_view extract_no_text = "未找到可提取的正文，文件可能为空";

// The stored word of a status ("ready", "too_large", ...).
std::string_view extract_status_text(ExtractStatus status);

struct ExtractedText {
    std::string text;                   // empty unless ready
    std::string sha256;                 // 64 lowercase hex digits of `text`, empty unless ready
    std::vector<std::string> warnings;  // ready: empty or the truncation notice; else exactly the failure message
    std::uint64_t char_count = 0;       // Unicode scalar values of `text`
    bool truncated = false;
    bool pictures = false;              // a PDF or DOCX that holds images (figures, scans) beside its text
    ExtractStatus status = ExtractStatus::failed_parse;
};

// The truncation rule, the character count and the SHA-256 of a ready result.
// `text` must be valid UTF-8.
ExtractedText finalize_extracted_text(std::string text, std::vector<std::string> warnings);

// The one text extractor: PDF, DOCX and whitelisted text files under fixed limits.
// Never throws; every problem is a status with one message. Safe on any thread.
ExtractedText extract_document_text(const std::filesystem::path& path);

}  // namespace qalo
