#include "db/item_checks.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/shared_connection.hpp"

namespace qalo {
namespace {

bool is_space_at(std::string_view text, std::size_t& offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
    offset = static_cast<std::size_t>(i);
    return true;
}

bool is_space_before(std::string_view text, std::size_t& end) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
    end = static_cast<std::size_t>(i);
    return true;
}

std::optional<std::string> work_status(Connection& connection, std::int64_t work_id) {
    return connection.query_text("SELECT status FROM works WHERE id = ?1", work_id);
}

}  // namespace

std::string_view trim_text(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && is_space_at(text, start)) {
    }
    std::size_t end = text.size();
    while (end > start && is_space_before(text, end)) {
    }
    return text.substr(start, end - start);
}

std::string require_text(std::string_view value, std::string_view label) {
    const std::string_view trimmed = trim_text(value);
    if (trimmed.empty()) throw CommandError(fmt::format("{} 不能为空", label));
    return std::string(trimmed);
}

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim_text(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void require_choice(std::string_view value, std::initializer_list<std::string_view> choices, std::string_view label) {
    for (const std::string_view choice : choices) {
        if (value == choice) return;
    }
    throw CommandError(fmt::format("{} 非法：{}", label, value));
}

void ensure_work_open(SharedConnection& db, std::optional<std::int64_t> work_id) {
    if (!work_id) return;
    const auto status = run_db(db, [&](Connection& c) { return work_status(c, *work_id); });
    if (!status) throw CommandError("work_id 无效：Work 不存在");
    if (*status == "archived") throw CommandError("work_id 对应的 Work 已归档");
}

}  // namespace qalo
