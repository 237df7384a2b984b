/*
 * Turns a file path into UTF-8 text with a status, a character count and a SHA-256. The path is
 * checked with lstat, a branch is chosen from the extension, and the file is then opened and
 * checked again through its descriptor. PDF works on that descriptor, while the other branches
 * work on bytes read into memory. A branch that ends ready has its ligatures folded and goes
 * through the finalizer, which cuts long text before hashing it. Failures leave early with one
 * message, and the public entry point turns exceptions into a failure too.
 */
#include "materials/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "materials/extract_branches.hpp"
#include "util/hash.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace qalo {

namespace extract_detail {

std::string errno_text(int error) { return os_error_text(std::error_code(error, std::generic_category())); }

}  // namespace extract_detail

namespace {

using namespace extract_detail;
namespace fs = std::filesystem;

constexpr std::uint64_t kMaxFileSize = extract_max_file_size;
// Exclusive limit for a file without a usable extension: 1,048,575 bytes is tried as text,
// 1,048,576 is unsupported.
constexpr std::uint64_t kMaxUnnamedTextSize = 1'048'576;
constexpr std::size_t kMaxChars = 2'000'000;
// Head and tail must add up to no more than kMaxChars, or the subtraction that finds the tail
// could wrap below zero.
constexpr std::size_t kHeadChars = 1'500'000;
constexpr std::size_t kTailChars = 500'000;
constexpr std::string_view kTruncationMark = "\n...[truncated]...\n";
// Must follow kTruncationMark: two newlines, six dots and the eleven characters of "[truncated]"
// make 19.
constexpr std::size_t kTruncationMarkChars = 19;

const char* const kNotRegularFile = "不是普通文件";
const char* const kTooLarge = "文件超过 50 MiB 上限";
const char* const kNoTextLayer = "PDF 没有文字层，需 OCR";
const char* const kTruncationNotice = "正文超过 2,000,000 字符，已按固定规则截断";

// Compared with an extension already in lower case and without its dot, so entries must be written
// the same way.
const std::string_view kTextExtensions[] = {"md",   "py",   "rs",    "ts",     "js",      "txt",  "csv",
                                            "log",  "yml",  "xml",   "sql",    "json",    "yaml", "toml",
                                            "jsonl", "svelte", "markdown"};

ExtractedText failure(ExtractStatus status, std::string message) {
    ExtractedText result;
    result.status = status;
    result.warnings.push_back(std::move(message));
    return result;
}

// Owns the descriptor and closes it on each way out of extract(), exceptions included. Copying is
// deleted because two owners would close the same number twice.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads at most kMaxFileSize bytes: a file that grows while it is read yields what was read.
std::optional<std::string> read_all(int fd, std::uint64_t expected, std::string& error) {
    // The expected size is only a first guess; the loop below runs until end of file or the cap.
    std::string bytes(static_cast<std::size_t>(std::min(expected, kMaxFileSize)), '\0');
    std::size_t used = 0;
    for (;;) {
        // A full buffer does not prove the end of the file, so it grows and reads once more: 10
        // expected bytes fill it, it becomes 4096, and the next read returns 0. Growing also keeps
        // an expected size of 0 from causing a zero-length read, which would look like the end.
        if (used == bytes.size()) {
            if (bytes.size() >= kMaxFileSize) break;
            bytes.resize(std::min<std::size_t>(kMaxFileSize, std::max<std::size_t>(bytes.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno_text(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Drops the zero padding after the last byte read.
    bytes.resize(used);
    return bytes;
}

// ---- branch choice

enum class Branch { pdf, docx, html, text, unsupported };

// The part of the file name after its last dot; none without a dot, when the only dot
// leads the name, or when the extension is not valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto extension = file_name_extension(name);
    if (!extension || !is_valid_utf8(*extension)) return std::nullopt;
    return ascii_lower(*extension);
}

Branch choose_branch(const fs::path& path, std::uint64_t size) {
    const std::optional<std::string> extension = extension_of(path);
    if (!extension) return size < kMaxUnnamedTextSize ? Branch::text : Branch::unsupported;
    if (*extension == "pdf") return Branch::pdf;
    if (*extension == "docx") return Branch::docx;
    if (*extension == "html" || *extension == "htm") return Branch::html;
    const bool listed =
        std::find(std::begin(kTextExtensions), std::end(kTextExtensions), *extension) != std::end(kTextExtensions);
    return listed ? Branch::text : Branch::unsupported;
}

// ---- the whole

ExtractedText extract(const fs::path& path) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return failure(ExtractStatus::failed_parse, errno_text(errno));
    // Links, folders, FIFOs, sockets and devices: only regular files are ever opened.
    if (!S_ISREG(entry.st_mode)) return failure(ExtractStatus::unsupported, kNotRegularFile);
    const auto size = static_cast<std::uint64_t>(entry.st_size);
    if (size > kMaxFileSize) return failure(ExtractStatus::too_large, kTooLarge);
    const Branch branch = choose_branch(path, size);
    if (branch == Branch::unsupported) return failure(ExtractStatus::unsupported, std::string(extract_not_listed));

    // The path may have changed since lstat. O_NOFOLLOW refuses a link now in its place,
    // O_NONBLOCK keeps a FIFO from hanging the open, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    const File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0) return failure(ExtractStatus::failed_parse, errno_text(errno));
    struct stat opened {};
    if (::fstat(file.fd(), &opened) != 0) return failure(ExtractStatus::failed_parse, errno_text(errno));
    // Replaced since it was looked at: judge what was opened.
    if (!S_ISREG(opened.st_mode)) return failure(ExtractStatus::unsupported, kNotRegularFile);
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxFileSize) return failure(ExtractStatus::too_large, kTooLarge);

    BranchText result;
    if (branch == Branch::pdf) {
        result = extract_pdf_text(file.fd());
        if (result.status == ExtractStatus::ready && trim_white_space(result.text).empty()) {
            return failure(ExtractStatus::needs_ocr, kNoTextLayer);
        }
    } else {
        std::string error;
        std::optional<std::string> bytes = read_all(file.fd(), static_cast<std::uint64_t>(opened.st_size), error);
        if (!bytes) return failure(ExtractStatus::failed_parse, error);
        if (branch == Branch::docx) {
            result = extract_docx_text(std::move(*bytes));
        } else if (branch == Branch::html) {
            // Taken before the bytes are moved into the decoder, and kept as a string of its own
            // so that it outlives them.
            const std::string charset = declared_html_charset(*bytes);
            result = decode_text_file(std::move(*bytes), charset);
            if (result.status == ExtractStatus::ready) result = html_visible_text(result.text);
        } else {
            result = decode_text_file(std::move(*bytes));
        }
    }
    if (result.status != ExtractStatus::ready) return failure(result.status, std::move(result.message));
    // Folding comes before finalizing because it can change the length: U+FB01 is one character
    // and becomes "fi", two. Count, cut and hash then describe the text that is returned.
    fold_ligatures(result.text);
    ExtractedText done = finalize_extracted_text(std::move(result.text), {});
    done.pictures = result.pictures;
    return done;
}

}  // namespace

// An extension that is not valid UTF-8 is repaired for display here, whereas extension_of treats
// it as absent.
CodedError unreadable_type_note(std::string_view file_name) {
    const auto extension = file_name_extension(file_name);
    if (!extension || extension->empty()) return Refusal("materials.unread_kind", "暂不支持在本地读取此类文件的正文");
    const std::string shown = to_valid_utf8(ascii_lower(*extension));
    return Refusal("materials.unread_extension", fmt::format("暂不支持在本地读取 .{} 文件的正文", shown),
                   {{"extension", shown}});
}

std::string unreadable_type_text(std::string_view file_name) { return unreadable_type_note(file_name).message(); }

std::string_view extract_status_text(ExtractStatus status) {
    // Indexed by the enum's value, so the order must match ExtractStatus: needs_ocr is 3 and picks
    // the fourth word. A value past the end reads as "failed_parse".
    static constexpr std::string_view words[] = {"ready",     "unsupported",  "too_large",
                                                 "needs_ocr", "failed_parse", "failed_encoding"};
    const auto index = static_cast<std::size_t>(status);
    return index < std::size(words) ? words[index] : std::string_view("failed_parse");
}

ExtractedText finalize_extracted_text(std::string text, std::vector<std::string> warnings) {
    ExtractedText result;
    std::size_t count = char_count(text);
    if (count > kMaxChars) {
        const std::string_view whole = text;
        const std::size_t head_end = char_offset(whole, kHeadChars);
        // Both offsets are bytes found by counting characters, so no UTF-8 sequence is split. With
        // 2,500,000 characters, the head takes 1,500,000, the next 500,000 are skipped and the
        // last 500,000 form the tail.
        const std::size_t tail_start = head_end + char_offset(whole.substr(head_end), count - kHeadChars - kTailChars);
        std::string cut;
        cut.reserve(head_end + kTruncationMark.size() + (whole.size() - tail_start));
        cut.append(whole.substr(0, head_end)).append(kTruncationMark).append(whole.substr(tail_start));
        text = std::move(cut);
        warnings.emplace_back(kTruncationNotice);
        result.truncated = true;
        // A cut text always has 2,000,019 characters, slightly above kMaxChars, so finalizing it a
        // second time would cut it again.
        count = kHeadChars + kTruncationMarkChars + kTailChars;
    }
    // Hashed after the cut, mark included, and before the move below empties the local string.
    result.sha256 = sha256_hex(text);
    result.text = std::move(text);
    result.warnings = std::move(warnings);
    result.char_count = count;
    result.status = ExtractStatus::ready;
    return result;
}

ExtractedText extract_document_text(const fs::path& path) {
    try {
        return extract(path);
    } catch (const std::exception& error) {
        return failure(ExtractStatus::failed_parse, error.what());
    }
}

}  // namespace qalo
