#pragma once
#include <string>

#include "analysis/snapshot.hpp"

// The daily brief without a model: eight bullet lines over the snapshot's lists, in
// Simplified Chinese, or in English for the locale "en-US" exactly.
namespace qalo {

// The title, else the content, else the display text, else "（未命名事项）".
std::string brief_fact_label(const BriefFact& fact);

// Lines joined by "\n", each beginning "• "; never fails.
std::string build_local_brief_summary(const BriefSnapshot& snapshot);

}  // namespace qalo
