/*
 * Turns exceptions and raw error text into sentences fit for the user. user_failure() takes the
 * code and values from a coded error and the text from user_text_of(), which passes it through
 * user_facing_error(). That strips the layer prefixes, then rewrites database errors, then system
 * errors, with every step reporting whether it changed the string. Calls share nothing but a
 * constant table, and the raw what() goes to the log when the user's text differs from it.
 */
#include "util/user_message.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "util/log.hpp"

namespace qalo {
namespace {

// The size must equal the number of rows: a spare slot would be {0, ""} and turn "(os error 0)"
// into nothing.
constexpr std::array<std::pair<int, std::string_view>, 15> os_sentences = {{
    {EPERM, "操作不被允许"},     {ENOENT, "文件或文件夹不存在"},   {EIO, "读写磁盘时出错"},
    {ENOMEM, "内存不足"},        {EACCES, "没有访问权限"},         {EEXIST, "文件已存在"},
    {EXDEV, "不能跨磁盘移动"},    {ENOTDIR, "路径中有一项不是文件夹"}, {EISDIR, "这是文件夹，不是文件"},
    {EMFILE, "打开的文件过多"},   {ENOSPC, "磁盘空间不足"},         {EROFS, "磁盘只能读取"},
    {ENAMETOOLONG, "路径太长"},  {ENOTEMPTY, "文件夹不是空的"},     {ELOOP, "符号链接层级过多"},
}};

bool ascii_only(std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
    // cast.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool replace_all(std::string& text, std::string_view from, std::string_view to) {
    bool changed = false;
    // The search resumes after the inserted text, so `to` may contain `from` without looping;
    // `from` must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        changed = true;
    }
    return changed;
}

// "<English message> (os error N)" -> the sentence for N; the message runs back from
// the bracket over ASCII letters, spaces and punctuation to the start or a separator.
bool replace_os_errors(std::string& text) {
    constexpr std::string_view mark = " (os error ";
    bool changed = false;
    // Restarting from the front still ends, since a pass removes one mark and no sentence contains
    // one.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        const std::size_t digits = at + mark.size();
        const std::size_t close = text.find(')', digits);
        int code = 0;
        // A mark without a closing bracket or a readable number ends the scan; later marks stay as
        // they are.
        if (close == std::string::npos || std::from_chars(text.data() + digits, text.data() + close, code).ec != std::errc()) {
            break;
        }
        // For "打开失败：No such file or directory (os error 2)" the walk back stops after the
        // full-width colon, which is not ASCII, and the result is "打开失败：文件或文件夹不存在".
        std::size_t begin = at;
        while (begin > 0 && static_cast<unsigned char>(text[begin - 1]) < 0x80 && text[begin - 1] != ':') --begin;
        while (begin < at && text[begin] == ' ') ++begin;
        const auto found = std::find_if(os_sentences.begin(), os_sentences.end(), [&](const auto& p) { return p.first == code; });
        const std::string_view sentence = found != os_sentences.end() ? found->second : "系统操作失败";
        text.replace(begin, close + 1 - begin, sentence);
        changed = true;
    }
    return changed;
}

// "sqlite error: <SQLite's English>" quoted in another text has lost its result code:
// a general sentence. "sqlite error: <our own sentence>" (a trigger's refusal) keeps the
// sentence alone.
bool replace_database_errors(std::string& text) {
    constexpr std::string_view sqlite = "sqlite error: ";
    bool changed = false;
    for (std::size_t at = text.find(sqlite); at != std::string::npos; at = text.find(sqlite, at)) {
        const std::size_t start = at + sqlite.size();
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (ascii_only(std::string_view(text).substr(start, end - start))) text.replace(at, end - at, "读写数据库时出错");
        else text.erase(at, sqlite.size());
        changed = true;
    }
    return changed;
}

}  // namespace

std::optional<std::string> user_facing_error(std::string_view text) {
    std::string out(text);
    bool changed = false;
    for (std::string_view prefix : {"配置错误: ", "migration error: ", "io error: "}) {
        // The call stands left of || so that an earlier change can't skip it.
        changed = replace_all(out, prefix, "") || changed;
    }
    // Must precede replace_os_errors(): a Chinese sentence put into SQLite's English line would
    // make that line look like our own refusal, and it would be kept.
    changed = replace_database_errors(out) || changed;
    changed = replace_os_errors(out) || changed;
    if (!changed) return std::nullopt;
    return out;
}

std::string user_text_of(const std::exception& error) {
    const auto* coded = dynamic_cast<const CodedError*>(&error);
    std::string text = coded != nullptr ? coded->user_text() : std::string(error.what());
    std::optional<std::string> worded = user_facing_error(text);
    return worded ? std::move(*worded) : text;
}

UserFailure user_failure(const std::exception& error, std::string_view tag) {
    const auto* coded = dynamic_cast<const CodedError*>(&error);
    UserFailure failure;
    if (coded != nullptr) {
        failure.code = coded->code();
        failure.params = coded->params();
    }
    failure.text = user_text_of(error);
    // A coded error whose user_text() differs from what() is logged too, even when nothing was
    // reworded.
    if (failure.text != error.what()) {
        std::string line = "[";
        line.append(tag).append("] ").append(error.what());
        log_line(line);
    }
    return failure;
}

}  // namespace qalo
