#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/error.hpp"
#include "ai/output_format.hpp"
#include "ai/provider.hpp"
#include "util/json.hpp"

// Request bodies and headers of the three wire protocols, and the small readers
// the reply parser uses. Pure functions: no network, no database.
namespace qalo {

inline constexpr std::string_view model_user_agent = "qalo-desktop/" QALO_VERSION;
inline constexpr std::string_view anthropic_version = "2023-06-01";

struct ChatMessage {
    std::string role;
    std::string content;
};

struct ModelRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::string> system;
    OutputFormat output_format;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_output_tokens;
    std::shared_ptr<ModelRequestContext> context;
};

struct ModelAttachment {
    std::string file_name;
    std::string media_type;
    std::string data;  // the file's bytes
};

Json chat_completions_body(const ModelRequest& request);
Json responses_body(const ModelRequest& request);
Json anthropic_messages_body(const ModelRequest& request);
// Throws AiError::config for an unknown protocol, a refused output format or
// attachments without a user turn.
Json build_model_request_body(std::string_view protocol, const ModelRequest& request,
                              const std::vector<ModelAttachment>& attachments);

std::string base64_encode(std::string_view bytes);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of one request. Refuses an unknown auth mode, a key holding a line
// break, and a key bound for a public host over plain http. Throws AiError::config.
HeaderList model_request_headers(const ProviderConnection& connection, std::string_view api_key,
                                 std::string_view request_url, std::string_view protocol,
                                 std::string_view session_id);

// Gateway requests of the responses protocol are never stored by the vendor.
void prepare_gateway_body(Json& body, std::string_view request_url, std::string_view protocol);

std::optional<std::string> content_text(const Json& value);
std::string reply_model_name(const Json& reply, std::string_view model_id);
std::vector<std::string> output_part_texts(const Json& items);

}  // namespace qalo
