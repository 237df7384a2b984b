#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "analysis/snapshot.hpp"

// The written forms of a brief snapshot: the compact text that is stored and hashed,
// the indented text the model reads, and the strict reader of a stored text.
namespace qalo {

struct ChatMessage;

// Keys in field order, free objects in byte order, non-ASCII as UTF-8.
std::string brief_snapshot_text(const BriefSnapshot& snapshot);
// Two spaces per level, ": " between key and value.
std::string brief_snapshot_indented_text(const BriefSnapshot& snapshot);

// 16 lower-case hexadecimal digits over every field, date and locale included.
std::string hash_brief_snapshot(const BriefSnapshot& snapshot);

// One user message holding the indented snapshot.
std::vector<ChatMessage> build_brief_messages(const BriefSnapshot& snapshot);

// A stored snapshot text back as a record; unknown keys are skipped, anything else out
// of shape throws JsonReadError naming BriefSnapshot, BriefFact or SourceCounts.
BriefSnapshot parse_brief_snapshot(std::string_view text);

}  // namespace qalo
