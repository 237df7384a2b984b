/*
 * Enforces the value rules of the provider records and turns those records into JSON. The check
 * functions return quietly or throw a Refusal with a code, and where the message quotes the bad
 * value it is passed as a parameter too. The capability readers are lenient instead: text that
 * doesn't parse simply counts as holding nothing. Each connection or model has two JSON forms, a
 * reply and an in-memory value, both filled by one shared template so that their members can't
 * drift apart.
 */
#include "ai/provider.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/catalog.hpp"
#include "db/error.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view text) {
    return std::find(values.begin(), values.end(), text) != values.end();
}

// The scalar value starting at `at` and its length; invalid bytes read as themselves.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The lead byte alone gives the length. A stray continuation byte such as 0x85 falls through
    // to the last case and counts as one byte.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    // A sequence cut off by the end of the text is read as its lead byte alone, which keeps the
    // loop below inside the text.
    if (at + length > text.size()) length = 1;
    if (length == 1) return {lead, 1};
    // The shift masks off the length bits: for C2 85 the length is 2, the mask 0x1f, the lead
    // gives 2, and (2 << 6) | 5 is 0x85, a control character.
    char32_t value = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3f);
    return {value, length};
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// U+0000–U+001F or U+007F–U+009F anywhere in the text.
bool has_control_character(std::string_view text) {
    // Steps by whole characters, since continuation bytes overlap the control range: "一" is E4 B8
    // 80, and its last byte taken alone would look like U+0080.
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, length] = decode_at(text, at);
        if (is_control(c)) return true;
        at += length;
    }
    return false;
}

// Parsing runs with exceptions off, so bad text comes back as a discarded value and ends up as
// nullopt, the same as valid JSON that isn't an object.
std::optional<nlohmann::json> parse_object(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// J is Json for replies and nlohmann::json for the in-memory form. A member added or renamed here
// changes both, and with them the input of the analysis fingerprints.
template <typename J>
void fill_connection(J& out, const ProviderConnection& c) {
    out["id"] = c.id;
    out["display_name"] = c.display_name;
    out["provider_type"] = c.provider_type;
    out["base_url"] = c.base_url;
    out["legacy_model"] = c.legacy_model;
    out["enabled"] = c.enabled;
    out["credential_ref"] = c.credential_ref;
    out["template_kind"] = c.template_kind;
    out["auth_mode"] = c.auth_mode;
    // Both branches are wrapped in J because the conditional needs one common type; an absent
    // value still appears, as null.
    out["models_endpoint"] = c.models_endpoint ? J(*c.models_endpoint) : J(nullptr);
    out["last_models_refresh_at"] = c.last_models_refresh_at ? J(*c.last_models_refresh_at) : J(nullptr);
    out["created_at"] = c.created_at;
    out["updated_at"] = c.updated_at;
}

template <typename J>
void fill_model(J& out, const ProviderModel& m) {
    out["id"] = m.id;
    out["provider_id"] = m.provider_id;
    out["model_id"] = m.model_id;
    out["display_name"] = m.display_name;
    out["protocol"] = m.protocol;
    out["endpoint_path"] = m.endpoint_path;
    // Goes out as a string holding JSON text, not as a nested object.
    out["capabilities_json"] = m.capabilities_json;
    out["source"] = m.source;
    out["enabled"] = m.enabled;
    out["available"] = m.available;
    out["created_at"] = m.created_at;
    out["updated_at"] = m.updated_at;
}

}  // namespace

void check_ai_task_kind(std::string_view kind) {
    if (!one_of(ai_task_kinds, kind)) throw Refusal("ai.task_kind_invalid", fmt::format("invalid AI task kind: {}", kind), {{"kind", std::string(kind)}});
}

void check_ai_protocol(std::string_view protocol) {
    if (!one_of(ai_protocols, protocol)) throw Refusal("ai.protocol_invalid", fmt::format("invalid AI protocol: {}", protocol), {{"protocol", std::string(protocol)}});
}

void check_model_source(std::string_view source) {
    if (!one_of(model_sources, source)) throw Refusal("ai.model_source_invalid", fmt::format("invalid model source: {}", source), {{"source", std::string(source)}});
}

void check_auth_mode(std::string_view mode) {
    if (!one_of(auth_modes, mode)) throw Refusal("ai.auth_mode_invalid", fmt::format("invalid auth mode: {}", mode), {{"mode", std::string(mode)}});
}

// "custom" passes without a lookup; any other kind must name a built-in template.
void check_template_kind(std::string_view kind) {
    if (kind != "custom" && template_by_kind(kind) == nullptr) {
        throw Refusal("ai.template_invalid", fmt::format("invalid provider template: {}", kind), {{"kind", std::string(kind)}});
    }
}

void check_model_endpoint_path(std::string_view path) {
    // An empty path fails here too. A leading "//" is refused because URL resolution would take
    // what follows as a host, not a path.
    const bool single_slash = path.starts_with('/') && !path.starts_with("//");
    // The search for ".." covers the whole text, not just path segments, so "/v1/a..b" is refused
    // as well.
    const bool clean = path.find("..") == std::string_view::npos &&
                       path.find_first_of("#?\\") == std::string_view::npos && !has_control_character(path);
    if (!single_slash || !clean) {
        throw Refusal("ai.endpoint_path_invalid", "模型 endpoint 必须是以单个 / 开头的路径，不得包含查询、片段或路径跳转");
    }
}

void check_model_names(std::string_view model_id, std::string_view display_name) {
    if (trim_white_space(model_id).empty() || trim_white_space(display_name).empty() ||
        has_control_character(model_id)) {
        throw Refusal("ai.model_names_required", "model ID and display name must be nonempty");
    }
}

// Parses for itself rather than through parse_object, which can't tell the two failures apart: "{"
// is refused as not JSON, "[]" as not an object.
void check_capabilities_json(std::string_view capabilities_json) {
    const nlohmann::json value = nlohmann::json::parse(capabilities_json, nullptr, false);
    if (value.is_discarded()) throw Refusal("ai.capabilities_not_json", "model capabilities must be valid JSON");
    if (!value.is_object()) throw Refusal("ai.capabilities_not_object", "model capabilities must be a JSON object");
}

bool capability_is_true(std::string_view capabilities_json, std::string_view member) {
    const auto object = parse_object(capabilities_json);
    if (!object) return false;
    const auto it = object->find(member);
    // Only the boolean counts; the string "true" or the number 1 reads as false.
    return it != object->end() && it->is_boolean() && it->get<bool>();
}

bool protocol_unsettled(std::string_view capabilities_json) {
    if (capability_is_true(capabilities_json, "needs_protocol")) return true;
    const auto object = parse_object(capabilities_json);
    if (!object) return false;
    const auto it = object->find("unsupported_protocol");
    // Values of different JSON types compare unequal, so a protocol name, an empty string or even
    // 0 counts as unsettled; only null and false don't.
    return it != object->end() && !it->is_null() && *it != false;
}

Json write_provider_connection(const ProviderConnection& connection) {
    Json out = Json::object();
    fill_connection(out, connection);
    return out;
}

// The older view says `model` where the connection form says `legacy_model`, and it leaves out the
// template, auth mode and directory members.
Json write_provider_settings(const ProviderSettings& s) {
    return Json{{"id", s.id},
                {"display_name", s.display_name},
                {"provider_type", s.provider_type},
                {"base_url", s.base_url},
                {"model", s.model},
                {"enabled", s.enabled},
                {"credential_ref", s.credential_ref},
                {"created_at", s.created_at},
                {"updated_at", s.updated_at}};
}

Json write_ai_task_route(const AiTaskRoute& route) {
    Json out = Json::object();
    out["task_kind"] = route.task_kind;
    // A route with no model assigned keeps the member, as null.
    out["provider_model_id"] = route.provider_model_id ? Json(*route.provider_model_id) : Json(nullptr);
    out["updated_at"] = route.updated_at;
    return out;
}

// Members the object already has under the same names are overwritten; others stay.
void write_provider_model_fields(Json& object, const ProviderModel& model) { fill_model(object, model); }

// Uses the default nlohmann::json, whose objects sort members by name, so the order of assignments
// in fill_connection doesn't affect the result.
nlohmann::json provider_connection_to_json(const ProviderConnection& connection) {
    nlohmann::json out = nlohmann::json::object();
    fill_connection(out, connection);
    return out;
}

nlohmann::json provider_model_to_json(const ProviderModel& model) {
    nlohmann::json out = nlohmann::json::object();
    fill_model(out, model);
    return out;
}

}  // namespace qalo
