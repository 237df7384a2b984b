#include "util/user_message.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "util/log.hpp"

namespace qalo {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// SQLite's own messages, first match wins.
constexpr std::array<Pair, 12> sqlite_sentences = {{
    {"UNIQUE constraint failed", "已有相同的记录，未能保存"},
    {"FOREIGN KEY constraint failed", "关联的记录已不存在，未能保存"},
    {"NOT NULL constraint failed", "内容不完整，未能保存"},
    {"CHECK constraint failed", "内容不符合要求，未能保存"},
    {"database is locked", "数据库正忙，请稍后重试"},
    {"readonly", "数据库当前只能读取，未能写入"},
    {"malformed", "数据库文件已损坏，无法读取"},  // "database disk image is malformed": not the disk
    {"disk", "磁盘空间不足或无法写入，未能保存"},
    {"no rows", "要找的记录已不存在"},
    {"Invalid column type", "数据库中的记录格式不符，无法读取"},
    {"Conversion error", "数据库中的记录格式不符，无法读取"},
    {"", "读写数据库时出错"},
}};

constexpr std::array<std::pair<int, std::string_view>, 15> os_sentences = {{
    {EPERM, "操作不被允许"},     {ENOENT, "文件或文件夹不存在"},   {EIO, "读写磁盘时出错"},
    {ENOMEM, "内存不足"},        {EACCES, "没有访问权限"},         {EEXIST, "文件已存在"},
    {EXDEV, "不能跨磁盘移动"},    {ENOTDIR, "路径中有一项不是文件夹"}, {EISDIR, "这是文件夹，不是文件"},
    {EMFILE, "打开的文件过多"},   {ENOSPC, "磁盘空间不足"},         {EROFS, "磁盘只能读取"},
    {ENAMETOOLONG, "路径太长"},  {ENOTEMPTY, "文件夹不是空的"},     {ELOOP, "符号链接层级过多"},
}};

bool ascii_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool replace_all(std::string& text, std::string_view from, std::string_view to) {
    bool changed = false;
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
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        const std::size_t digits = at + mark.size();
        const std::size_t close = text.find(')', digits);
        int code = 0;
        if (close == std::string::npos || std::from_chars(text.data() + digits, text.data() + close, code).ec != std::errc()) {
            break;
        }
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

// "sqlite error: <SQLite's English>" -> a sentence; "sqlite error: <our own sentence>"
// (a trigger's refusal) keeps the sentence alone. "io error: " leaves what follows.
bool replace_database_errors(std::string& text) {
    bool changed = replace_all(text, "io error: ", "");
    constexpr std::string_view sqlite = "sqlite error: ";
    for (std::size_t at = text.find(sqlite); at != std::string::npos; at = text.find(sqlite, at)) {
        const std::size_t start = at + sqlite.size();
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string message = text.substr(start, end - start);
        if (!ascii_only(message)) {
            text.erase(at, sqlite.size());
        } else {
            const auto found = std::find_if(sqlite_sentences.begin(), sqlite_sentences.end(),
                                            [&](const Pair& p) { return message.find(p.first) != std::string::npos; });
            text.replace(at, end - at, found->second);
        }
        changed = true;
    }
    return changed;
}

}  // namespace

std::optional<std::string> user_facing_error(std::string_view text) {
    std::string out(text);
    bool changed = replace_all(out, "配置错误: ", "");
    changed = replace_database_errors(out) || changed;
    changed = replace_os_errors(out) || changed;
    if (!changed) return std::nullopt;
    return out;
}

std::string failure_for_user(std::string_view text, std::string_view tag) {
    std::optional<std::string> user = user_facing_error(text);
    if (!user) return std::string(text);
    std::string line = "[";
    line.append(tag).append("] ").append(text);
    log_line(line);
    return std::move(*user);
}

}  // namespace qalo
