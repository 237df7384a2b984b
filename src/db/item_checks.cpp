/*
 * Trims and checks incoming values: the first functions work on text alone, while ensure_work_open
 * reads the works table, and what fails a check is thrown as CommandError.
 */
#include "db/item_checks.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/shared_connection.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

std::optional<std::string> work_status(Connection& connection, std::int64_t work_id) {
    return connection.query_text("SELECT status FROM works WHERE id = ?1", work_id);
}

}  // namespace

std::string_view trim_text(std::string_view text) { return trim_white_space(text); }

std::string require_text(std::string_view value, std::string_view label) {
    const std::string_view trimmed = trim_text(value);
    if (trimmed.empty()) throw CommandError(fmt::format("{} 不能为空", label));
    return std::string(trimmed);
}

// Absent and blank become the same empty result, so "  " gives none and " a " gives "a".
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim_text(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void require_choice(std::string_view value, std::initializer_list<std::string_view> choices, std::string_view label) {
    // The match is exact, with no trimming or case folding, and an empty list refuses any value.
    for (const std::string_view choice : choices) {
        if (value == choice) return;
    }
    throw CommandError(fmt::format("{} 非法：{}", label, value));
}

void ensure_work_open(SharedConnection& db, std::optional<std::int64_t> work_id) {
    if (!work_id) return;
    const auto status = run_db(db, [&](Connection& c) { return work_status(c, *work_id); });
    // Tested before the dereference below; any status other than archived passes.
    if (!status) throw CommandError("work_id 无效：Work 不存在");
    if (*status == "archived") throw CommandError("work_id 对应的 Work 已归档");
}

}  // namespace qalo
