/*
 * Reads a model's capabilities JSON and derives from it which files a call may carry and how many
 * output tokens it may ask for. capabilities_of and whole_number turn the stored text into usable
 * values, and a missing or malformed limit counts as not declared. The attachment checks throw at
 * the first refusal, while the token functions return numbers.
 */
#include "ai/model_limits.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ai/error.hpp"

namespace qalo {
namespace {

constexpr std::uint32_t default_output_tokens = 8000;
constexpr std::uint32_t general_ceiling_floor = 32768;
constexpr std::uint32_t deepseek_start_floor = 65536;
constexpr std::uint32_t deepseek_ceiling = 131072;

// With exceptions turned off, broken text parses to a discarded value. That is no object, so it
// ends as an empty one, like JSON of another shape.
Json capabilities_of(const ProviderModel& model) {
    Json caps = Json::parse(model.capabilities_json, nullptr, false);
    return caps.is_object() ? caps : Json::object();
}

// A JSON number with no fractional part, read as a non-negative value; none otherwise.
std::optional<long double> whole_number(const Json& value) {
    if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional<long double>(static_cast<long double>(v));
    }
    // 1e6 arrives as a float and counts as 1000000; 0.5 does not count.
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v >= 0 && std::floor(v) == v) return static_cast<long double>(v);
    }
    return std::nullopt;
}

enum class Kind { Image, Audio, File };

// Types outside these lists are files: image/svg+xml becomes File and then has no channel under
// chat_completions, which takes only PDF of that kind.
Kind kind_of(std::string_view media_type) {
    static constexpr std::array<std::string_view, 4> images = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    if (std::find(images.begin(), images.end(), media_type) != images.end()) return Kind::Image;
    if (media_type == "audio/wav" || media_type == "audio/mpeg") return Kind::Audio;
    return Kind::File;
}

const char* modality_name(Kind kind) {
    switch (kind) {
        case Kind::Image: return "image";
        case Kind::Audio: return "audio";
        case Kind::File: return "file";
    }
    return "file";
}

bool responses_accepts_file(std::string_view t) {
    static constexpr std::array<std::string_view, 8> exact = {
        "application/pdf", "application/rtf", "application/xml", "application/json", "application/msword",
        "application/vnd.ms-excel", "application/vnd.ms-powerpoint", "application/vnd.oasis.opendocument.text"};
    return std::find(exact.begin(), exact.end(), t) != exact.end() || t.starts_with("text/") ||
           t.starts_with("application/vnd.openxmlformats-officedocument.");
}

bool protocol_has_channel(std::string_view protocol, Kind kind, std::string_view media_type) {
    if (protocol == "chat_completions") return kind != Kind::File || media_type == "application/pdf";
    if (protocol == "anthropic_messages") return kind == Kind::Image || media_type == "application/pdf";
    if (protocol == "responses") return kind == Kind::Image || (kind == Kind::File && responses_accepts_file(media_type));
    return false;
}

// The pointers are alternative places for one limit, and the smallest positive value wins: 200000
// at /context_window and 128000 at /limit/context give 128000. Zero counts as undeclared. The
// value is clamped before the cast, because converting an out-of-range floating value is
// undefined.
std::optional<std::uint32_t> smallest_limit(const Json& caps, std::initializer_list<const char*> pointers) {
    std::optional<long double> best;
    for (const char* pointer : pointers) {
        const Json::json_pointer p(pointer);
        if (!caps.contains(p)) continue;
        const auto v = whole_number(caps[p]);
        if (v && *v > 0 && (!best || *v < *best)) best = v;
    }
    if (!best) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<long double>(*best, UINT32_MAX));
}

bool is_deepseek_long_output(const ProviderConnection& connection, std::string_view model_id) {
    if (connection.template_kind != "deepseek") return false;
    return model_id.starts_with("deepseek-v4-") || model_id == "deepseek-flash" || model_id.starts_with("deepseek-flash-");
}

}  // namespace

void check_attachment_support(const ProviderModel& model, std::string_view media_type, std::uint64_t size) {
    const Json caps = capabilities_of(model);
    std::uint64_t limit = default_file_limit;
    if (caps.contains("max_file_bytes")) {
        // A declared size can lower the 20 MiB default as far as 0 but raise it only to 24 MiB.
        if (const auto declared = whole_number(caps["max_file_bytes"])) {
            limit = static_cast<std::uint64_t>(std::min<long double>(*declared, largest_file_limit));
        }
    }
    if (size > limit) throw AiError::config("文件已保存，但超过本接口单次读取限制；请分段导入或提供较小版本");
    const Kind kind = kind_of(media_type);
    // Without a list the model has stated nothing and this check is skipped; an empty list refuses
    // every kind.
    if (caps.contains("input_modalities") && caps["input_modalities"].is_array()) {
        const Json& modalities = caps["input_modalities"];
        const bool listed = std::any_of(modalities.begin(), modalities.end(),
                                        [&](const Json& m) { return m.is_string() && m.get<std::string>() == modality_name(kind); });
        if (!listed) throw AiError::config("所选模型声明不支持此类资料，文件已保存");
    }
    if (!protocol_has_channel(model.protocol, kind, media_type)) {
        throw AiError::config("当前接口没有此格式的文件读取通道，资料已保存；可更换专家分析模型后重试");
    }
}

// Under the default limit two files of 13 MiB pass one by one, but their 26 MiB together exceed
// the 24 MiB batch limit.
void check_attachment_batch(const ProviderModel& model, const std::vector<ModelAttachment>& attachments) {
    std::uint64_t total = 0;
    for (const auto& a : attachments) {
        check_attachment_support(model, a.media_type, a.data.size());
        total += a.data.size();
    }
    if (total > attachment_batch_limit) throw AiError::config("本次文件批量超过读取限制，请分批读取");
}

TokenLimits read_model_token_limits(const ProviderModel& model) {
    const Json caps = capabilities_of(model);
    // The results fill TokenLimits by position, so their order must follow its fields.
    return {
        smallest_limit(caps, {"/context_window", "/max_context_tokens", "/limit/context", "/limits/context_window"}),
        smallest_limit(caps, {"/max_input_tokens", "/limit/input", "/limits/max_input_tokens"}),
        smallest_limit(caps, {"/max_output_tokens", "/limit/output", "/limits/max_output_tokens"}),
    };
}

// With no request and no declared maximum the result is 8000 with a ceiling of 32768; a request
// for 50000 lifts the ceiling to 50000. A declared maximum of 4096 brings both down to 4096. For
// the long-output DeepSeek models a request for 200000 gives 131072 twice. The initial value never
// exceeds the ceiling and never falls to 0, since smallest_limit ignores zero.
OutputTokenBudget plan_output_token_budget(const ProviderConnection& connection, const ProviderModel& model,
                                           std::optional<std::uint32_t> requested) {
    std::uint32_t start = requested ? std::max<std::uint32_t>(*requested, 1) : default_output_tokens;
    std::uint32_t ceiling = 0;
    if (is_deepseek_long_output(connection, model.model_id)) {
        start = std::max(start, deepseek_start_floor);
        ceiling = deepseek_ceiling;
    } else {
        ceiling = std::max(start, general_ceiling_floor);
    }
    if (const auto declared = read_model_token_limits(model).max_output_tokens) ceiling = std::min(ceiling, *declared);
    return {std::min(start, ceiling), ceiling};
}

}  // namespace qalo
