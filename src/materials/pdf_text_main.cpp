// qalo-pdf-text <file>: writes the UTF-8 text of every page of a PDF to stdout.
// On failure: one line on stderr and exit status 1. The program runs poppler in a
// process of its own so that its caller can bound time and memory and kill it.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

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
void keep_last_error(const std::string& message, void* closure) {
    constexpr std::string_view prefix = "error: ";
    std::string_view text = message;
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    *static_cast<std::string*>(closure) = text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("用法：qalo-pdf-text <PDF 文件>");
    limit(RLIMIT_AS, kMemoryLimit);
    limit(RLIMIT_CPU, kCpuSeconds);
    limit(RLIMIT_CORE, 0);

    std::string last_error;
    poppler::set_debug_error_function(keep_last_error, &last_error);
    try {
        const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(argv[1]));
        if (!document) fail(last_error.empty() ? "PDF 无法打开" : "PDF 无法打开：" + last_error);
        if (document->is_locked()) fail("PDF 已加密，无法读取");
        std::string out;
        for (int index = 0; index < document->pages(); ++index) {
            const std::unique_ptr<poppler::page> page(document->create_page(index));
            if (!page) continue;
            const poppler::byte_array text =
                page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            out.append(text.data(), text.size());  // each page ends with a form feed
            if (out.size() >= kFlushSize) {
                write_all(out);
                out.clear();
            }
        }
        write_all(out);
    } catch (const std::bad_alloc&) {
        fail("PDF 文本提取所需内存超过上限");
    } catch (const std::exception& error) {
        fail(std::string("PDF 文本提取失败：") + error.what());
    }
    return 0;
}
