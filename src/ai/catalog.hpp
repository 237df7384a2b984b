#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

struct TemplateModel {
    std::string_view model_id;  // case-sensitive vendor identifier
    std::string_view protocol;
    std::string_view endpoint_path;
};

// One built-in connection template. Constant data: nothing of it is stored.
struct ProviderTemplate {
    std::string_view kind;
    std::string_view vendor;
    std::string_view display_name;
    std::string_view service_tier;  // "api" or "plan"
    std::string_view base_url;      // https, no trailing slash
    std::optional<std::string_view> models_endpoint;
    std::string_view auth_mode;
    std::optional<std::string_view> protocol;       // null exactly when endpoint_path is
    std::optional<std::string_view> endpoint_path;
    std::string_view discovery;  // "remote" or "curated"
    std::string_view docs_url;
    std::string_view note;
    bool configurable;
    std::span<const TemplateModel> models;
};

// The 22 templates in catalogue order.
std::span<const ProviderTemplate> provider_templates();

// Exact, case-sensitive; nullptr for "custom" and every unlisted kind.
const ProviderTemplate* template_by_kind(std::string_view kind);

// The reply form: every key present, in declaration order, absent values as null.
Json to_json(const ProviderTemplate& entry);

}  // namespace qalo
