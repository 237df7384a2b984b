/*
 * Gets the text of a PDF by running a separate helper program on an open file descriptor and
 * capturing what it prints. The helper is located first, then run under a time and an output
 * limit. Its stdout becomes the text; its stderr gives the reason after a failure, or the word
 * "pictures" after a success.
 */
#include "materials/extract_branches.hpp"

#include <csignal>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "util/subprocess.hpp"
#include "util/utf8.hpp"

namespace qalo::extract_detail {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kPdfDeadline{60};
// 128 MiB, or 134217728 bytes; the failure message shifts it back by 20 to print 128.
constexpr std::size_t kPdfMaxText = 128u << 20;

std::string pdf_helper_path() {
    std::error_code ec;
    // If the link cannot be read, the result is a bare relative name. The check of ec below keeps
    // that from being looked up in the working directory.
    const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "qalo-pdf-text";
    if (!ec && ::access(beside.c_str(), X_OK) == 0) return beside.string();
    return QALO_PDF_TEXT_BUILD_PATH;
}

// Meant for a run that did not exit with status 0. run.code is the signal number after a signal
// and the exit status after an exit.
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

}  // namespace

// The checked file is handed over as the helper's stdin, so the helper reads exactly it.
BranchText extract_pdf_text(int fd) {
    RunLimits limits;
    limits.deadline = kPdfDeadline;
    limits.max_stdout = kPdfMaxText;
    RunResult run;
    const std::string helper = pdf_helper_path();
    try {
        // The path is resolved inside the helper, where descriptor 0 is the fd passed as the last
        // argument.
        run = run_captured(helper, {helper, "/proc/self/fd/0"}, limits, fd);
    } catch (const std::system_error& error) {
        return branch_failure(ExtractStatus::failed_parse,
                              "无法启动 PDF 文本提取程序：" + errno_text(error.code().value()));
    }
    if (run.end != RunResult::End::exited || run.code != 0) {
        return branch_failure(ExtractStatus::failed_parse, pdf_failure_text(run));
    }
    if (!is_valid_utf8(run.out)) run.out = to_valid_utf8(run.out);
    const bool pictures = run.err.find("pictures") != std::string::npos;
    return {ExtractStatus::ready, std::move(run.out), {}, pictures};
}

}  // namespace qalo::extract_detail
