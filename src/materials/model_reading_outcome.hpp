#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "materials/material_notes.hpp"

namespace qalo {

class Connection;
struct ExtractedText;

// Why the local reader stored nothing for a file of that name, in the user's words.
MaterialNote unread_reason(const ExtractedText& extracted, std::string_view file_name);

// No reader, local or model, can take the file: it is over the extraction cap, which
// is also above every model's attachment limit.
bool beyond_every_reader(const ExtractedText& extracted);

// Why no model can take a reading for `task_kind`, in the user's words: none is chosen, or
// the chosen one (or its service) is switched off or gone.
MaterialNote why_no_model_reads(Connection& connection, std::string_view task_kind);

// The reading could not go to a model for `cause`: a material with segments keeps its
// reading's note and is told so; one without becomes 'failed' with why it has no text and
// the cause. Nothing when the revision moved on.
void mark_model_unavailable(Connection& connection, std::int64_t material_id, std::int64_t revision,
                            const MaterialNote& unread, const MaterialNote& cause);

}  // namespace qalo
