#pragma once
#include <string>
#include <string_view>

#include "knowledge/evidence_pack.hpp"

namespace qalo {

// What a model reads of a source: its excerpt header, then each field that holds a value
// as "name: value" with the value's own characters (line breaks as line breaks, not
// escapes), so that a quote of what it read is found among the record's own words. An
// excerpt window of a long row shows the text values it holds, one to a line.
std::string source_view_text(std::string_view source_text);

// The pack inside a model input (every object's members in ascending byte order), each
// source's text shown as above.
Json evidence_pack_model_view(const EvidencePack& pack);

}  // namespace qalo
