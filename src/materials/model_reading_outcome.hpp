#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qalo {

class Connection;
struct ExtractedText;

// Why the local reader stored nothing for a file of that name, in the user's words.
std::string unread_reason(const ExtractedText& extracted, std::string_view file_name);

// No reader, local or model, can take the file: it is over the extraction cap, which
// is also above every model's attachment limit.
bool beyond_every_reader(const ExtractedText& extracted);

// The reading could not go to a model because none is routed: a material with segments
// keeps its reading's note and is told so; one without becomes 'failed' with why it
// has no text and where to choose a model. Nothing when the revision moved on.
void mark_model_unavailable(Connection& connection, std::int64_t material_id, std::int64_t revision,
                            std::string_view unread);

}  // namespace qalo
