#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qalo {

// What an analysis run was asked to cover, stored with its request so that a failed
// run can be started again over the same ground.
struct GlobalScope {
    bool operator==(const GlobalScope&) const = default;
};
struct InboxScope {
    std::int64_t inbox_id = 0;
    bool operator==(const InboxScope&) const = default;
};
struct WorkspaceScope {
    std::optional<std::int64_t> workspace_id;
    std::optional<std::int64_t> work_id;
    bool operator==(const WorkspaceScope&) const = default;
};
using AnalysisRequestScope = std::variant<GlobalScope, InboxScope, WorkspaceScope>;

// "global_analysis", or "work_draft" for a workspace scope.
std::string_view request_scope_task_kind(const AnalysisRequestScope& scope);

// Compact JSON: {"scope":"global"}, {"scope":"inbox","inbox_id":N},
// {"scope":"workspace","workspace_id":N|null,"work_id":N|null}.
std::string request_scope_json_text(const AnalysisRequestScope& scope);

// Reads a stored scope: the object form with "scope" anywhere, or the array form with
// the tag first. Unknown or repeated members, a tag in another case and ids that are
// not 64-bit integers fail with JsonReadError (whose text never reaches the user).
AnalysisRequestScope read_request_scope(std::string_view text);

}  // namespace qalo
