// qalo-pdf-text <file>: writes the UTF-8 text of every page of a PDF to stdout.
// On success stderr holds "pictures" when the file holds images; on failure one line
// on stderr and exit status 1. The program runs poppler in a
// process of its own so that its caller can bound time and memory and kill it. It
// uses poppler's own text layer, whose words keep where the page put them.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <unicode/utf8.h>

#include "materials/pdf_lines.hpp"

namespace {

constexpr rlim_t kMemoryLimit = rlim_t{2} << 30;
constexpr rlim_t kCpuSeconds = 60;
constexpr std::size_t kFlushSize = 1u << 20;

void limit(int resource, rlim_t value) {
    const rlimit bound{value, value};
    ::setrlimit(resource, &bound);
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(1);
        done += static_cast<std::size_t>(n);
    }
}

// poppler reports damage as it goes; the last report explains a failed load best.
std::string last_error;

void keep_last_error(ErrorCategory, Goffset, const char* message) { last_error = message != nullptr ? message : ""; }

void append_utf8(std::string& out, Unicode c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(length));
}

// Every word of the page as its text layer placed it.
std::vector<qalo::pdf_lines::PlacedWord> placed_words(TextOutputDev& text) {
    std::vector<qalo::pdf_lines::PlacedWord> words;
    for (const TextFlow* flow = text.getFlows(); flow != nullptr; flow = flow->getNext()) {
        for (const TextBlock* block = flow->getBlocks(); block != nullptr; block = block->getNext()) {
            for (const TextLine* line = block->getLines(); line != nullptr; line = line->getNext()) {
                for (const TextWord* word = line->getWords(); word != nullptr; word = word->getNext()) {
                    qalo::pdf_lines::PlacedWord placed;
                    word->getBBox(&placed.left, &placed.top, &placed.right, &placed.bottom);
                    for (int i = 0; i < word->getLength(); ++i) append_utf8(placed.text, *word->getChar(i));
                    words.push_back(std::move(placed));
                }
            }
        }
    }
    return words;
}

void append_text(void* stream, const char* text, int length) {
    static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(length));
}

// The page's text, as poppler writes it in reading order (the text pdftotext gives),
// with the lines that wrapped inside a Chinese sentence joined again, judged by where
// the page put its words: one pass over the page gives both. Each page ends with a
// form feed.
void append_page_text(PDFDoc& document, int number, std::string& out) {
    std::string page_text;
    TextOutputDev text(append_text, &page_text, false, 0, false);
    document.displayPage(&text, number, 72, 72, 0, false, true, false);
    const bool form_feed = !page_text.empty() && page_text.back() == '\f';
    if (form_feed) page_text.pop_back();
    if (qalo::pdf_lines::may_hold_wrap(page_text)) {
        page_text = qalo::pdf_lines::join_wrapped_lines(page_text, qalo::pdf_lines::place_lines(page_text, placed_words(text)));
    }
    out += page_text;
    if (form_feed) out += '\f';
}

bool is_pdf_delimiter(char c) {
    return std::string_view(" \t\r\n\f/<>[]()%", 13).find(c) != std::string_view::npos || c == '\0';
}

// Whether `bytes` names an image XObject ("/Subtype /Image"). Image streams are never
// packed into object streams, so their dictionaries stand in the file as written.
bool names_image(std::string_view bytes) {
    constexpr std::string_view key = "/Subtype";
    for (std::size_t at = bytes.find(key); at != std::string_view::npos; at = bytes.find(key, at + 1)) {
        std::size_t next = at + key.size();
        while (next < bytes.size() && std::string_view(" \t\r\n\f").find(bytes[next]) != std::string_view::npos) ++next;
        if (bytes.substr(next, 6) == "/Image" && next + 6 < bytes.size() && is_pdf_delimiter(bytes[next + 6])) return true;
    }
    return false;
}

// Pictures and scans hold what no text layer does: the file holds an image.
bool holds_images(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    constexpr std::size_t overlap = 64;
    std::string window;
    std::string chunk(kFlushSize, '\0');
    bool found = false;
    for (std::size_t n; !found && (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        window.append(chunk, 0, n);
        found = names_image(window);
        if (window.size() > overlap) window.erase(0, window.size() - overlap);
    }
    std::fclose(file);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("用法：qalo-pdf-text <PDF 文件>");
    limit(RLIMIT_AS, kMemoryLimit);
    limit(RLIMIT_CPU, kCpuSeconds);
    limit(RLIMIT_CORE, 0);

    setErrorCallback(keep_last_error);
    try {
        globalParams = std::make_unique<GlobalParams>();
        globalParams->setTextEncoding("UTF-8");
        PDFDoc document(std::make_unique<GooString>(argv[1]));
        if (!document.isOk()) {
            if (document.getErrorCode() == errEncrypted) fail("PDF 已加密，无法读取");
            fail(last_error.empty() ? "PDF 无法打开" : "PDF 无法打开：" + last_error);
        }
        std::string out;
        for (int number = 1; number <= document.getNumPages(); ++number) {
            append_page_text(document, number, out);
            if (out.size() >= kFlushSize) {
                write_all(out);
                out.clear();
            }
        }
        write_all(out);
        // The caller reads this line on success as "the document holds pictures".
        if (holds_images(argv[1])) std::fprintf(stderr, "pictures\n");
    } catch (const std::bad_alloc&) {
        fail("PDF 文本提取所需内存超过上限");
    } catch (const std::exception& error) {
        fail(std::string("PDF 文本提取失败：") + error.what());
    }
    return 0;
}
