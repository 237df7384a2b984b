#include "db/error.hpp"

#include <algorithm>
#include <array>

#include <sqlite3.h>

namespace qalo {
namespace {

const char* prefix_of(DbError::Kind kind) {
    switch (kind) {
        case DbError::Kind::Io: return "io error: ";
        case DbError::Kind::Sqlite: return "sqlite error: ";
        case DbError::Kind::Migration: return "migration error: ";
        case DbError::Kind::NotFound: return "not found: ";
    }
    return "";
}

struct Condition {
    int result;  // an extended code, or a primary one standing for all of its own
    std::string_view code;
    std::string_view sentence;
};

constexpr std::string_view generic_code = "db.error";
constexpr std::string_view generic_sentence = "读写数据库时出错";

// Extended codes first: the first entry whose code matches, in full or by its primary part, wins.
constexpr std::array<Condition, 15> conditions = {{
    {SQLITE_CONSTRAINT_UNIQUE, "db.constraint_unique", "已有相同的记录，未能保存"},
    {SQLITE_CONSTRAINT_PRIMARYKEY, "db.constraint_unique", "已有相同的记录，未能保存"},
    {SQLITE_CONSTRAINT_FOREIGNKEY, "db.constraint_foreign_key", "关联的记录已不存在，未能保存"},
    {SQLITE_CONSTRAINT_NOTNULL, "db.constraint_not_null", "内容不完整，未能保存"},
    {SQLITE_CONSTRAINT_TRIGGER, "", ""},
    {SQLITE_CONSTRAINT, "db.constraint", "内容不符合要求，未能保存"},
    {SQLITE_BUSY, "db.busy", "数据库正忙，请稍后重试"},
    {SQLITE_LOCKED, "db.busy", "数据库正忙，请稍后重试"},
    {SQLITE_READONLY, "db.readonly", "数据库当前只能读取，未能写入"},
    {SQLITE_CORRUPT, "db.corrupt", "数据库文件已损坏，无法读取"},
    {SQLITE_NOTADB, "db.corrupt", "数据库文件已损坏，无法读取"},
    {SQLITE_FULL, "db.full", "磁盘空间不足，未能保存"},
    {SQLITE_IOERR, "db.io", "读写数据库文件时出错，未能保存"},
    {SQLITE_CANTOPEN, "db.cannot_open", "无法打开数据库文件"},
    {SQLITE_MISMATCH, "db.record_format", "数据库中的记录格式不符，无法读取"},
}};

// Not SQLite's own: a lookup that found no row.
constexpr Condition no_row{SQLITE_NOTFOUND, "db.no_row", "要找的记录已不存在"};

bool ascii_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A trigger's refusal in our own words is its own sentence; one in SQLite's English is
// told as any other broken rule.
const Condition* condition_of(int result, std::string_view message) {
    if (result == no_row.result) return &no_row;
    if (result == SQLITE_CONSTRAINT_TRIGGER && ascii_only(message)) result = SQLITE_CONSTRAINT;
    const auto found = std::find_if(conditions.begin(), conditions.end(), [&](const Condition& c) {
        return c.result == result || (c.result == (c.result & 0xff) && c.result == (result & 0xff));
    });
    return found != conditions.end() ? &*found : nullptr;
}

std::string_view code_of(DbError::Kind kind, int result, std::string_view message) {
    if (kind != DbError::Kind::Sqlite) return {};
    const Condition* condition = condition_of(result, message);
    return condition != nullptr ? condition->code : generic_code;
}

}  // namespace

DbError DbError::no_row() { return sqlite("Query returned no rows", SQLITE_NOTFOUND); }

DbError DbError::mismatch(std::string message) { return sqlite(std::move(message), SQLITE_MISMATCH); }

bool DbError::busy() const noexcept {
    const int primary = result_ & 0xff;
    return kind_ == Kind::Sqlite && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

std::string DbError::user_text() const {
    // A missing record keeps its name for the page to word.
    if (kind_ == Kind::NotFound) return display_;
    if (kind_ != Kind::Sqlite) return message();
    const Condition* condition = condition_of(result_, message());
    if (condition == nullptr) return std::string(generic_sentence);
    return condition->code.empty() ? message() : std::string(condition->sentence);
}

DbError::DbError(Kind kind, std::string message, int result)
    : CodedError(code_of(kind, result, message), message),
      kind_(kind),
      result_(result),
      display_(prefix_of(kind) + this->message()) {}

}  // namespace qalo
