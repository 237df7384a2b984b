#pragma once
#include <string>
#include <string_view>
#include <vector>

// Where a model's quote of a knowledge source may stand: the record's own words.
namespace qalo {

// The text values a source's text shows, un-escaped: the string values of its JSON
// (never member names, punctuation, numbers or literals); for an excerpt, those inside
// its window, the header line left out. A leading excerpt header inside a value is
// dropped too. Text that is neither JSON nor an excerpt of it is one value as it stands.
// An excerpt window whose start cannot be told (inside a string or between tokens) is
// read both ways; `alternatives` then holds the second reading.
struct SourceValues {
    std::vector<std::string> values;
    std::vector<std::string> alternatives;
    bool ambiguous = false;
};
SourceValues source_text_values(std::string_view source_text);

// Whether the quote holds a letter or digit and occurs inside one text value of the
// source (in both readings of an ambiguous window).
bool quote_matches(std::string_view quote, std::string_view source_text);

}  // namespace qalo
