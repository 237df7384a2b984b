#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/evidence.hpp"
#include "contracts/readable_document.hpp"

// The workbench Q&A answer: an optional readable document, claims with their basis and
// citations, and gaps; checked against the evidence pack the model was given.
namespace qalo {

struct Claim {
    std::string text;
    std::string basis;  // read as free text, checked afterwards
    std::vector<Citation> citations;
    bool operator==(const Claim&) const = default;
};

struct Answer {
    std::optional<AiDocument> document;
    std::vector<Claim> claims;
    std::vector<std::string> gaps;
    bool operator==(const Answer&) const = default;
};

// The system prompt of a workbench question.
extern const std::string_view workbench_answer_contract;

// The answer as read, or the first fault's text.
std::variant<Answer, std::string> validate_workbench_answer(std::string_view text, const EvidencePack& pack);

// None when every citation names a supplied source and quotes it (1 to 6 citations).
std::optional<std::string> validate_citations(const std::vector<Citation>& citations, const EvidencePack& pack);

// Whether any source of the pack with this id is a model's reading.
bool cites_model_reading(const Citation& citation, const EvidencePack& pack);

// The checked answer; or, given a failure or on a failed check, the raw text as an
// unknown claim with a notice as the one gap. Never fails.
Answer workbench_answer_or_fallback(std::string_view text, const EvidencePack& pack,
                                    std::optional<std::string> failure);

// Keys in declared order; no document key without a document.
Json to_json(const Answer& answer);

// Strict readers shared with the expert organisation output. Throw JsonReadError.
std::vector<Citation> read_citations(const Json* member, const JsonDocument* document);

}  // namespace qalo
