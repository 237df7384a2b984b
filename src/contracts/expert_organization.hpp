#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/evidence.hpp"
#include "contracts/readable_document.hpp"

// What a model organises about one expert: a cited summary, proposed insights and
// proposed follow-ups. It becomes a pending draft; nothing is a record until reviewed.
namespace qalo {

struct Insight {
    std::string title;
    std::vector<std::string> categories;
    std::string observation;
    std::string implication;
    std::string uncertainty;
    std::string next_question;
    std::vector<Citation> citations;
    bool operator==(const Insight&) const = default;
};

struct Action {
    bool enabled = false;
    std::string kind;
    std::string title;
    std::optional<std::int64_t> work_id;
    std::string notes;
    std::string waiting_for;
    std::optional<std::int64_t> at;
    std::string time_basis;
    std::string time_reason;
    std::vector<Citation> citations;
    bool operator==(const Action&) const = default;
};

struct KolOutput {
    std::string summary;
    std::vector<Insight> insights;
    std::vector<Action> actions;
    std::vector<Citation> citations;
    bool operator==(const KolOutput&) const = default;
};

// The system prompt of an expert analysis.
extern const std::string_view expert_organization_contract;

std::variant<KolOutput, std::string> validate_expert_organization_output(std::string_view text,
                                                                         const EvidencePack& pack);

// The checked output; or, given a failure or on a failed check, a summary that keeps
// the raw text behind a notice, with nothing else. Never fails.
KolOutput expert_organization_output_or_fallback(std::string_view text, const EvidencePack& pack,
                                                 std::optional<std::string> failure);

// None when the text fits: not blank unless allowed, at most `max_chars` characters.
std::optional<std::string> check_text_field(std::string_view text, std::size_t max_chars, bool may_be_blank);

// Keys in declared order; work_id and at written as null when there is none.
Json to_json(const KolOutput& output);

}  // namespace qalo
