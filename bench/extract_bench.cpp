// PDF text extraction throughput: extract_document_text (the helper process, limits,
// truncation, hash) against `pdftotext file -` on the same generated documents, and
// on Chinese pages whose wrapped lines are joined.
// Bytes per second are PDF bytes read; child_cpu_ms is the CPU time of the child
// process per run, which stays comparable on a busy machine.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "materials/extract.hpp"
#include "support/document_fixtures.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace {

namespace fs = std::filesystem;

// A text-dense page: 55 lines of about 90 characters.
std::vector<std::string> page_lines(int page) {
    // Twelve words, the number the modulus in the loop below divides by. The two must change
    // together, or the index runs past the table or leaves words unused.
    static const char* const words[] = {"quarterly", "report", "revenue", "margin",  "customer", "delivery",
                                        "schedule",  "review", "budget",  "(draft)", "forecast", "team"};
    std::vector<std::string> lines;
    for (int line = 0; line < 55; ++line) {
        std::string text = "p" + std::to_string(page) + "." + std::to_string(line);
        for (int w = 0; text.size() < 90; ++w) text += std::string(" ") + words[(page * 7 + line * 3 + w) % 12];
        lines.push_back(text);
    }
    return lines;
}

// User plus system time of child processes that have ended and been waited for; one still running
// adds nothing. The total only grows over the life of this process, so callers take a reading
// before their loop and report() subtracts it.
double children_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Called after the loop, when state.iterations() is the full count. The byte total covers all
// runs, while the CPU time is divided down to one run: 900 ms over 30 runs gives 30.
void report(benchmark::State& state, const fs::path& path, double cpu_before) {
    const double runs = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
    state.counters["child_cpu_ms"] = (children_cpu_ms() - cpu_before) / runs;
}

// Builds each page count once and keeps it, since the benchmark library may call a function
// several times while it settles on an iteration count. The static directory keeps the files until
// the process exits, and the returned reference stays valid because later insertions do not move a
// std::map's elements.
const fs::path& pdf_with_pages(int pages) {
    static qalo::testing::TempDir dir;
    static std::map<int, fs::path> made;
    if (auto it = made.find(pages); it != made.end()) return it->second;
    std::vector<std::vector<std::string>> content;
    for (int page = 0; page < pages; ++page) content.push_back(page_lines(page));
    const fs::path path = dir / ("doc-" + std::to_string(pages) + ".pdf");
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before another process opens it.
    std::ofstream(path, std::ios::binary) << qalo::testing::build_pdf(content);
    return made.emplace(pages, path).first->second;
}

// A page of a Chinese manual: paragraphs of wrapped 40-ideograph lines, the case whose
// line breaks inside sentences are joined.
std::vector<qalo::testing::PlacedLine> chinese_page(int page) {
    static const std::string sentence =
        "本手册介绍如何使用电子文档管理系统，包括安装、配置和日常维护的各个步骤，以及常见问题的处理方法。读者应当"
        "具备基本的计算机操作知识，并且熟悉电子文档的常见格式和命名规则，遇到问题时可以查阅附录中的说明。";
    std::vector<qalo::testing::PlacedLine> lines{{56, 800, "第" + std::to_string(page + 1) + "页"}};
    // The header has no step: the loop ends only because wrap_paragraph moves y down as it places
    // lines. A paragraph may start anywhere above 80, so the last one can run below that height.
    for (double y = 780; y > 80;) qalo::testing::wrap_paragraph(lines, y, sentence);
    return lines;
}

// Keeps its own directory and map, apart from those of pdf_with_pages: both are asked for 50 and
// 200 pages, and a shared map would hand back the wrong language.
const fs::path& chinese_pdf_with_pages(int pages) {
    static qalo::testing::TempDir dir;
    static std::map<int, fs::path> made;
    if (auto it = made.find(pages); it != made.end()) return it->second;
    std::vector<std::vector<qalo::testing::PlacedLine>> content;
    for (int page = 0; page < pages; ++page) content.push_back(chinese_page(page));
    const fs::path path = dir / ("zh-" + std::to_string(pages) + ".pdf");
    std::ofstream(path, std::ios::binary) << qalo::testing::build_unicode_pdf(content);
    return made.emplace(pages, path).first->second;
}

void extract_repeatedly(benchmark::State& state, const fs::path& path) {
    std::uint64_t chars = 0;
    // The PDF was built while the caller evaluated the path argument, so neither this reading nor
    // the timed loop includes making it.
    const double cpu_before = children_cpu_ms();
    for (auto _ : state) {
        const qalo::ExtractedText result = qalo::extract_document_text(path);
        if (result.status != qalo::ExtractStatus::ready) state.SkipWithError(result.warnings.at(0).c_str());
        chars = result.char_count;
        benchmark::DoNotOptimize(result.sha256.data());
    }
    report(state, path, cpu_before);
    state.counters["chars"] = static_cast<double>(chars);
}

void BM_ExtractChineseDocumentText(benchmark::State& state) {
    extract_repeatedly(state, chinese_pdf_with_pages(static_cast<int>(state.range(0))));
}

void BM_ExtractDocumentText(benchmark::State& state) {
    extract_repeatedly(state, pdf_with_pages(static_cast<int>(state.range(0))));
}

void pdftotext_repeatedly(benchmark::State& state, const fs::path& path) {
    std::size_t bytes = 0;
    const double cpu_before = children_cpu_ms();
    for (auto _ : state) {
        // The "-" sends the text to standard output, which is captured in memory, so no output
        // file is written or timed.
        const qalo::RunResult run = qalo::run_captured("/usr/bin/pdftotext", {"pdftotext", path.string(), "-"}, {});
        if (run.end != qalo::RunResult::End::exited || run.code != 0) state.SkipWithError("pdftotext failed");
        bytes = run.out.size();
        benchmark::DoNotOptimize(run.out.data());
    }
    report(state, path, cpu_before);
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_Pdftotext(benchmark::State& state) { pdftotext_repeatedly(state, pdf_with_pages(static_cast<int>(state.range(0)))); }

// The reference for the Chinese pages, whose lines the extraction places to join them.
void BM_PdftotextChinese(benchmark::State& state) {
    pdftotext_repeatedly(state, chinese_pdf_with_pages(static_cast<int>(state.range(0))));
}

// Wall time is used because the work happens in a child process, whose CPU time does not count
// towards this process's own; rates based on the latter would come out far too high. Each
// extraction benchmark takes the same page counts as its pdftotext reference, so the rows pair up.
BENCHMARK(BM_ExtractChineseDocumentText)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractDocumentText)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pdftotext)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdftotextChinese)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
