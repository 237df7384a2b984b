#include "materials/extract.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/xmlreader.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/os_error.hpp"
#include "util/subprocess.hpp"
#include "util/utf8.hpp"
#include "util/zip_reader.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxFileSize = 52'428'800;
constexpr std::uint64_t kMaxUnnamedTextSize = 1'048'576;
constexpr std::size_t kMaxChars = 2'000'000;
constexpr std::size_t kHeadChars = 1'500'000;
constexpr std::size_t kTailChars = 500'000;
constexpr std::string_view kTruncationMark = "\n...[truncated]...\n";
constexpr std::size_t kTruncationMarkChars = 19;

// A DOCX part is XML that rarely compresses beyond 20:1; a bomb does far more.
constexpr ZipLimits kDocxPartLimits{64u << 20, 100, 1u << 20};
constexpr std::chrono::seconds kPdfDeadline{60};
constexpr std::size_t kPdfMaxText = 128u << 20;

const char* const kNotRegularFile = "不是普通文件";
const char* const kTooLarge = "文件超过 50 MiB 上限";
const char* const kNotWhitelisted = "文件类型未在正文白名单中";
const char* const kNoTextLayer = "PDF 没有文字层，需 OCR";
const char* const kNulByte = "检测到二进制 NUL 字节";
const char* const kBadEncoding = "文本编码无法可靠解码";
const char* const kTruncationNotice = "正文超过 2,000,000 字符，已按固定规则截断";

const std::string_view kDocxParts[] = {"word/document.xml", "word/header1.xml", "word/footer1.xml",
                                       "word/footnotes.xml", "word/endnotes.xml"};
const std::string_view kTextExtensions[] = {"md",   "py",   "rs",    "ts",     "js",      "txt",  "csv",
                                            "log",  "yml",  "xml",   "htm",    "sql",     "json", "yaml",
                                            "toml", "html", "jsonl", "svelte", "markdown"};

// The text of a branch, or its failure.
struct BranchText {
    ExtractStatus status = ExtractStatus::ready;
    std::string text;
    std::string message;
};

BranchText branch_failure(ExtractStatus status, std::string message) { return {status, {}, std::move(message)}; }

ExtractedText failure(ExtractStatus status, std::string message) {
    ExtractedText result;
    result.status = status;
    result.warnings.push_back(std::move(message));
    return result;
}

std::string errno_text(int error) { return os_error_text(std::error_code(error, std::generic_category())); }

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
    std::string bytes(static_cast<std::size_t>(std::min(expected, kMaxFileSize)), '\0');
    std::size_t used = 0;
    for (;;) {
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
    bytes.resize(used);
    return bytes;
}

// ---- branch choice

enum class Branch { pdf, docx, text, unsupported };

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
    const bool listed =
        std::find(std::begin(kTextExtensions), std::end(kTextExtensions), *extension) != std::end(kTextExtensions);
    return listed ? Branch::text : Branch::unsupported;
}

// ---- PDF

std::string pdf_helper_path() {
    std::error_code ec;
    const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "qalo-pdf-text";
    if (!ec && ::access(beside.c_str(), X_OK) == 0) return beside.string();
    return QALO_PDF_TEXT_BUILD_PATH;
}

std::string pdf_failure_text(const RunResult& run) {
    switch (run.end) {
        case RunResult::End::timed_out: return fmt::format("PDF 文本提取超时（超过 {} 秒）", kPdfDeadline.count());
        case RunResult::End::output_exceeded: return fmt::format("PDF 文本超过 {} MiB 上限", kPdfMaxText >> 20);
        case RunResult::End::signaled:
            if (run.code == SIGXCPU) return "PDF 文本提取超过 CPU 时间上限";
            return fmt::format("PDF 文本提取程序被信号 {} 终止", run.code);
        case RunResult::End::exited: break;
    }
    const std::string reason(trim_white_space(to_valid_utf8(run.err)));
    return reason.empty() ? fmt::format("PDF 文本提取程序以状态 {} 退出", run.code) : reason;
}

// The checked file is handed over as the helper's stdin, so the helper reads exactly it.
BranchText extract_pdf_text(int fd) {
    RunLimits limits;
    limits.deadline = kPdfDeadline;
    limits.max_stdout = kPdfMaxText;
    RunResult run;
    const std::string helper = pdf_helper_path();
    try {
        run = run_captured(helper, {helper, "/proc/self/fd/0"}, limits, fd);
    } catch (const std::system_error& error) {
        return branch_failure(ExtractStatus::failed_parse,
                              "无法启动 PDF 文本提取程序：" + errno_text(error.code().value()));
    }
    if (run.end != RunResult::End::exited || run.code != 0) {
        return branch_failure(ExtractStatus::failed_parse, pdf_failure_text(run));
    }
    if (!is_valid_utf8(run.out)) run.out = to_valid_utf8(run.out);
    return {ExtractStatus::ready, std::move(run.out), {}};
}

// ---- DOCX

std::string_view trim_xml_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

void init_xml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

void keep_first_error(void* sink, xmlErrorPtr error) {
    auto& first = *static_cast<std::string*>(sink);
    if (!first.empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
    std::string message(trim_white_space(error->message != nullptr ? error->message : "XML 错误"));
    std::replace(message.begin(), message.end(), '\n', ' ');
    first = fmt::format("{}（第 {} 行）", message, error->line);
}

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
    int rc;
    while ((rc = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
            case XML_READER_TYPE_ELEMENT: {
                const std::string_view tag = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
                if (xmlTextReaderIsEmptyElement(reader.get()) == 1) {
                    if (tag.ends_with("tab")) out += '\t';
                } else if (tag.ends_with('p')) {
                    out += '\n';
                }
                break;
            }
            case XML_READER_TYPE_TEXT: {
                const xmlChar* value = xmlTextReaderConstValue(reader.get());
                if (value != nullptr) out += trim_xml_space(reinterpret_cast<const char*>(value));
                break;
            }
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

BranchText extract_docx_text(std::string bytes) {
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
    return {ExtractStatus::ready, std::move(out), {}};
}

// ---- text files

void append_utf8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    out.append(buffer, length);
}

// Each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::int64_t length = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (c == 0xFFFD) {
            append_utf8(out, c);
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit = [&](std::size_t at) {
        const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(big_endian ? a << 8 | b : b << 8 | a);
    };
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        const char16_t first = unit(at);
        if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            continue;
        }
        if (at + 2 >= bytes.size()) return std::nullopt;
        const char16_t second = unit(at + 2);
        if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        at += 2;
    }
    return out;
}

bool iconv_append(iconv_t converter, std::string_view bytes, std::string& out) {
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        const std::size_t used = out.size();
        out.resize(used + in_left * 2 + 16);
        char* to = out.data() + used;
        std::size_t to_left = out.size() - used;
        const std::size_t rc = ::iconv(converter, &in, &in_left, &to, &to_left);
        out.resize(out.size() - to_left);
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
}

// The GBK decoder of the web (GB18030's two- and four-byte sequences, 0x80 as the euro
// sign) over glibc's GB18030 converter, which refuses every invalid sequence.
std::optional<std::string> decode_gbk(std::string_view bytes) {
    const iconv_t converter = ::iconv_open("UTF-8", "GB18030");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    bool valid = true;
    std::size_t segment = 0;
    for (std::size_t at = 0; valid && at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead == 0x80) {
            valid = iconv_append(converter, bytes.substr(segment, at - segment), out);
            out += "\u20AC";
            segment = ++at;
        } else if (lead < 0x80) {
            ++at;
        } else if (lead == 0xFF || at + 1 >= bytes.size()) {
            valid = false;
        } else {
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            at += second >= 0x30 && second <= 0x39 ? 4 : 2;
        }
    }
    valid = valid && iconv_append(converter, bytes.substr(segment), out);
    ::iconv_close(converter);
    if (!valid) return std::nullopt;
    return out;
}

std::size_t count_replacements(std::string_view text) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t count = 0;
    for (std::size_t at = text.find(replacement); at != std::string_view::npos; at = text.find(replacement, at + 3)) {
        ++count;
    }
    return count;
}

BranchText decode_text_file(std::string bytes) {
    if (bytes.find('\0') != std::string::npos) return branch_failure(ExtractStatus::unsupported, kNulByte);
    const std::string_view view = bytes;
    std::optional<std::string> text;
    if (view.starts_with("\xEF\xBB\xBF")) {
        text = decode_utf8_lossy(view.substr(3));
    } else if (view.starts_with("\xFF\xFE")) {
        text = decode_utf16(view.substr(2), false);
    } else if (view.starts_with("\xFE\xFF")) {
        text = decode_utf16(view.substr(2), true);
    } else if (is_valid_utf8(view)) {
        text = std::move(bytes);
    } else {
        text = decode_gbk(view);
    }
    if (!text) return branch_failure(ExtractStatus::failed_encoding, kBadEncoding);
    const std::size_t characters = std::max<std::size_t>(char_count(*text), 1);
    if (100 * count_replacements(*text) > characters) {
        return branch_failure(ExtractStatus::failed_encoding, kBadEncoding);
    }
    return {ExtractStatus::ready, std::move(*text), {}};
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
    if (branch == Branch::unsupported) return failure(ExtractStatus::unsupported, kNotWhitelisted);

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
        result = branch == Branch::docx ? extract_docx_text(std::move(*bytes)) : decode_text_file(std::move(*bytes));
    }
    if (result.status != ExtractStatus::ready) return failure(result.status, std::move(result.message));
    return finalize_extracted_text(std::move(result.text), {});
}

}  // namespace

std::string_view extract_status_text(ExtractStatus status) {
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
        const std::size_t tail_start = head_end + char_offset(whole.substr(head_end), count - kHeadChars - kTailChars);
        std::string cut;
        cut.reserve(head_end + kTruncationMark.size() + (whole.size() - tail_start));
        cut.append(whole.substr(0, head_end)).append(kTruncationMark).append(whole.substr(tail_start));
        text = std::move(cut);
        warnings.emplace_back(kTruncationNotice);
        result.truncated = true;
        count = kHeadChars + kTruncationMarkChars + kTailChars;
    }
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
