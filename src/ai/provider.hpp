#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"

// The records of the provider tables and the value rules their writes enforce.
// A record never holds a key: `credential_ref` only names the credential.
namespace qalo {

// Connection view of a provider_settings row.
struct ProviderConnection {
    std::int64_t id = 0;
    std::string display_name;
    std::string provider_type;
    std::string base_url;
    std::string legacy_model;  // column `model`
    bool enabled = false;
    std::string credential_ref;
    std::string template_kind;
    std::string auth_mode;
    std::optional<std::string> models_endpoint;
    std::optional<std::int64_t> last_models_refresh_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// The older single-model view of the same row.
struct ProviderSettings {
    std::int64_t id = 0;
    std::string display_name;
    std::string provider_type;
    std::string base_url;
    std::string model;
    bool enabled = false;
    std::string credential_ref;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct ProviderModel {
    std::int64_t id = 0;
    std::int64_t provider_id = 0;
    std::string model_id;
    std::string display_name;
    std::string protocol;
    std::string endpoint_path;
    std::string capabilities_json;  // a JSON object as text, stored as given
    std::string source;
    bool enabled = true;
    bool available = true;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct AiTaskRoute {
    std::string task_kind;
    std::optional<std::int64_t> provider_model_id;
    std::int64_t updated_at = 0;
};

// In the order of the table's CHECK list.
inline constexpr std::array<std::string_view, 10> ai_task_kinds = {
    "workspace_analysis", "work_draft", "global_analysis", "daily_brief", "weekly_report",
    "monthly_report", "translation", "general", "workbench_qa", "kol_analysis",
};
inline constexpr std::array<std::string_view, 3> ai_protocols = {"chat_completions", "responses", "anthropic_messages"};
inline constexpr std::array<std::string_view, 4> model_sources = {"legacy", "template", "remote", "manual"};
inline constexpr std::array<std::string_view, 3> auth_modes = {"none", "api_key", "bearer"};

// Each throws a Refusal with its message; comparison is byte for byte.
void check_ai_task_kind(std::string_view kind);        // "invalid AI task kind: {}"
void check_ai_protocol(std::string_view protocol);     // "invalid AI protocol: {}"
void check_model_source(std::string_view source);      // "invalid model source: {}"
void check_auth_mode(std::string_view mode);           // "invalid auth mode: {}"
void check_template_kind(std::string_view kind);       // "custom" or a built-in kind
// Begins with a single "/", no "..", "#", "?", "\" or control character.
void check_model_endpoint_path(std::string_view path);
// Both non-empty after trimming Unicode white space, no control character in the id.
void check_model_names(std::string_view model_id, std::string_view display_name);
// Must parse and be an object; the text is stored as given.
void check_capabilities_json(std::string_view capabilities_json);

// A capabilities member holding the JSON value true; unparsable text holds nothing.
bool capability_is_true(std::string_view capabilities_json, std::string_view member);
// needs_protocol true, or unsupported_protocol present and neither null nor false.
bool protocol_unsettled(std::string_view capabilities_json);

// Reply forms: members in field order, absent values as null.
Json write_provider_connection(const ProviderConnection& connection);
Json write_provider_settings(const ProviderSettings& settings);
Json write_ai_task_route(const AiTaskRoute& route);
// The twelve model members, appended to an object the caller fills further.
void write_provider_model_fields(Json& object, const ProviderModel& model);

// In-memory values with members sorted by name; analysis fingerprints hash them.
nlohmann::json provider_connection_to_json(const ProviderConnection& connection);
nlohmann::json provider_model_to_json(const ProviderModel& model);

}  // namespace qalo
