#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qalo {

class Connection;

struct KnowledgeScope {
    std::vector<std::int64_t> work_ids;      // sorted, no repeats, at most 20 existing works
    std::optional<std::string> expert_name;  // with an expert
};

// The focused works plus the expert's linked works, checked. An unknown expert is
// DbError::not_found "专家范围已失效，请重新选择"; the id checks throw as
// validate_project_ids does.
KnowledgeScope resolve_knowledge_scope(Connection& connection, std::vector<std::int64_t> work_ids,
                                       std::optional<std::int64_t> expert_id);

}  // namespace qalo
