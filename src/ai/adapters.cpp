/*
 * Translates one model request into the JSON body and HTTP headers of the chosen wire protocol,
 * and pulls text and the model name out of replies. A body is built from the turns first, then
 * given its output format, and last has attachments placed in its latest user turn. Headers are
 * decided separately from the authentication mode, the target address and the protocol. The reply
 * readers skip shapes they do not know instead of throwing.
 */
#include "ai/adapters.hpp"

#include <algorithm>
#include <cmath>

#include <openssl/evp.h>

#include "ai/api_keys.hpp"
#include "ai/output_error.hpp"
#include "ai/url.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

Json message_json(const ChatMessage& m) { return Json{{"role", m.role}, {"content", m.content}}; }

// An empty system prompt counts as none, so no protocol sends a blank one.
bool has_system(const ModelRequest& r) { return r.system && !r.system->empty(); }

// JSON has no form for NaN or infinity, so these become null. Widening to double shows the float's
// real value: 0.7f is written as about 0.69999999.
Json temperature_json(float t) {
    if (!std::isfinite(t)) return nullptr;
    return static_cast<double>(t);
}

// Each protocol wants its own part shape: some take a data URL, others bare base64 with the type
// beside it. The last shape serves anthropic_messages, the one protocol left after
// build_model_request_body has refused unknown names.
Json attachment_part(std::string_view protocol, const ModelAttachment& a) {
    const std::string b64 = base64_encode(a.data);
    const std::string data_url = "data:" + a.media_type + ";base64," + b64;
    const bool image = a.media_type.starts_with("image/");
    const bool audio = a.media_type.starts_with("audio/");
    if (protocol == "chat_completions") {
        if (image) return Json{{"type", "image_url"}, {"image_url", {{"url", data_url}}}};
        if (audio) {
            return Json{{"type", "input_audio"},
                        {"input_audio", {{"data", b64}, {"format", a.media_type == "audio/wav" ? "wav" : "mp3"}}}};
        }
        return Json{{"type", "file"}, {"file", {{"filename", a.file_name}, {"file_data", data_url}}}};
    }
    if (protocol == "responses") {
        if (image) return Json{{"type", "input_image"}, {"image_url", data_url}};
        return Json{{"type", "input_file"}, {"filename", a.file_name}, {"file_data", data_url}};
    }
    const Json source = {{"type", "base64"}, {"media_type", a.media_type}, {"data", b64}};
    return Json{{"type", image ? "image" : "document"}, {"source", source}};
}

}  // namespace

// The system prompt travels as the first message, ahead of the conversation.
Json chat_completions_body(const ModelRequest& request) {
    Json messages = Json::array();
    if (has_system(request)) messages.push_back(Json{{"role", "system"}, {"content", *request.system}});
    for (const auto& m : request.messages) messages.push_back(message_json(m));
    Json body = {{"model", request.model}, {"messages", std::move(messages)}};
    if (request.max_output_tokens) body["max_tokens"] = *request.max_output_tokens;
    if (request.temperature) body["temperature"] = temperature_json(*request.temperature);
    return body;
}

// Here the turns are called input, and the system prompt sits outside them as instructions.
Json responses_body(const ModelRequest& request) {
    Json input = Json::array();
    for (const auto& m : request.messages) input.push_back(message_json(m));
    Json body = {{"model", request.model}, {"input", std::move(input)}};
    if (has_system(request)) body["instructions"] = *request.system;
    if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
    return body;
}

Json anthropic_messages_body(const ModelRequest& request) {
    Json messages = Json::array();
    for (const auto& m : request.messages) {
        // This protocol takes its system prompt as a top-level field, not as a turn, so turns with
        // that role are left out and request.system fills the field.
        if (m.role != "system") messages.push_back(message_json(m));
    }
    Json body = {{"model", request.model}, {"messages", std::move(messages)}};
    if (has_system(request)) body["system"] = *request.system;
    // The protocol requires max_tokens, so a request without a limit gets 800, where the other two
    // bodies simply omit theirs.
    body["max_tokens"] = request.max_output_tokens.value_or(800);
    if (request.temperature) body["temperature"] = temperature_json(*request.temperature);
    return body;
}

Json build_model_request_body(std::string_view protocol, const ModelRequest& request,
                              const std::vector<ModelAttachment>& attachments) {
    Json body;
    if (protocol == "responses") body = responses_body(request);
    else if (protocol == "anthropic_messages") body = anthropic_messages_body(request);
    else if (protocol == "chat_completions") body = chat_completions_body(request);
    else throw AiError::config("不支持的文件接口协议");
    // A refused format is rethrown as a configuration error, so callers handle one error type for
    // every bad request.
    try {
        apply_output_format(protocol, body, request.output_format);
    } catch (const AiOutputError& e) {
        throw AiError::config(e.message());
    }
    // Without attachments the content stays a plain string; only the code below turns it into a
    // list of parts.
    if (attachments.empty()) return body;

    // A reference into body, so the change made to the turn below lands in the returned value.
    Json& turns = body[protocol == "responses" ? "input" : "messages"];
    Json* last_user = nullptr;
    // Searching from the end attaches the files to the latest question: with user, assistant, user
    // it picks the third turn.
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
        if (it->contains("role") && (*it)["role"] == "user") { last_user = &*it; break; }
    }
    if (!last_user) throw AiError::config("文件读取缺少用户请求");
    const Json& content = (*last_user)["content"];
    // Copied before the assignment below replaces the content it is read from. Content that is not
    // a string gives an empty text part.
    const std::string text = content.is_string() ? content.get<std::string>() : std::string();
    Json parts = Json::array();
    parts.push_back(Json{{"type", protocol == "responses" ? "input_text" : "text"}, {"text", text}});
    for (const auto& a : attachments) parts.push_back(attachment_part(protocol, a));
    (*last_user)["content"] = std::move(parts);
    return body;
}

// Returns padded base64 on a single line, and an empty string for empty input. Four bytes reserve
// (4+2)/3*4+1 = 9 characters, of which 8 are returned.
std::string base64_encode(std::string_view bytes) {
    // Whole groups of three bytes per call, so no call's length overflows an int.
    constexpr std::size_t chunk = std::size_t{3} << 20;
    // The library ends its output with a NUL: room for one more.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t length = std::min(chunk, bytes.size() - at);
        // The returned length leaves out the NUL, so the next chunk overwrites it and the final
        // resize drops the last one. A chunk size not divisible by three would put padding in the
        // middle of the output.
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(length)));
    }
    out.resize(written);
    return out;
}

// The checks on mode, address and key come before the key is added, so a refused request yields no
// header list at all.
HeaderList model_request_headers(const ProviderConnection& connection, std::string_view api_key,
                                 std::string_view request_url, std::string_view protocol,
                                 std::string_view session_id) {
    const bool gateway = is_gateway_request(request_url, protocol);
    HeaderList headers = {{"User-Agent", std::string(model_user_agent)}, {"Content-Type", "application/json"}};
    const std::string& mode = connection.auth_mode;
    if (mode != "none" && mode != "api_key" && mode != "bearer") throw AiError::config("未识别的 API 鉴权方式");
    if (mode != "none") {
        const auto url = parse_url(request_url);
        if (url && url->scheme == "http" && !is_private_network_host(url->host)) {
            throw AiError::config("API Key 不会通过未加密的 http 发送到公网地址，请改用 https 或本机、内网地址");
        }
        check_header_value(mode == "bearer" ? "Authorization" : "x-api-key", api_key);
        // Gateway requests of the anthropic_messages protocol carry the key in x-api-key even in
        // bearer mode; other bearer requests use Authorization.
        if (mode == "api_key" || (gateway && protocol == "anthropic_messages")) {
            headers.emplace_back("x-api-key", std::string(api_key));
        } else {
            headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
        }
    }
    // The session id goes to the gateway alone and is checked like the key, because it too becomes
    // a header value.
    if (gateway) {
        check_header_value("x-opencode-session", session_id);
        headers.emplace_back("x-opencode-session", std::string(session_id));
    }
    if (protocol == "anthropic_messages") headers.emplace_back("anthropic-version", std::string(anthropic_version));
    return headers;
}

// Leaves every other protocol or address untouched. It overrides any store value already in the
// body and drops the link to an earlier response, so the conversation has to travel in the input
// itself.
void prepare_gateway_body(Json& body, std::string_view request_url, std::string_view protocol) {
    if (protocol != "responses" || !is_gateway_request(request_url, protocol)) return;
    body["store"] = false;
    body.erase("previous_response_id");
}

// Accepts a string, an object whose text is a string or holds a string value, or an array of these
// at any depth, joined without separators. Blank text counts as none at each level, so "a", " ",
// "b" gives "ab". Text that is returned keeps its outer white space.
std::optional<std::string> content_text(const Json& value) {
    std::optional<std::string> out;
    if (value.is_string()) {
        out = value.get<std::string>();
    } else if (value.is_array()) {
        std::string joined;
        for (const auto& item : value) {
            if (auto t = content_text(item)) joined += *t;
        }
        out = std::move(joined);
    } else if (value.is_object() && value.contains("text")) {
        const Json& text = value["text"];
        if (text.is_string()) out = text.get<std::string>();
        else if (text.is_object() && text.contains("value") && text["value"].is_string()) out = text["value"].get<std::string>();
    }
    if (out && trim_white_space(*out).empty()) return std::nullopt;
    return out;
}

// Falls back to the requested id when the reply does not name its model as a string.
std::string reply_model_name(const Json& reply, std::string_view model_id) {
    if (reply.is_object() && reply.contains("model") && reply["model"].is_string()) return reply["model"].get<std::string>();
    return std::string(model_id);
}

// Returns one entry per text part, in reply order. Unlike content_text it neither joins the texts
// nor drops blank ones.
std::vector<std::string> output_part_texts(const Json& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        if (!item.is_object() || !item.contains("content") || !item["content"].is_array()) continue;
        for (const auto& part : item["content"]) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) out.push_back(part["text"].get<std::string>());
        }
    }
    return out;
}

}  // namespace qalo
