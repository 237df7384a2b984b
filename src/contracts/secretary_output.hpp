#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/json.hpp"

// The secretary's answer: a display summary and at most 50 proposals, checked for
// structure and vocabulary against the references of the snapshot that was sent.
namespace qalo {

inline constexpr std::size_t secretary_max_proposals = 50;

struct ProposalContract {
    std::optional<std::int64_t> related_proposal_id;
    std::string kind;
    std::string operation;
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> work_id;
    std::optional<std::int64_t> workspace_id;
    std::string title;
    Json payload;  // null when absent
    std::string reason;
    std::vector<Json> source_refs;
    std::optional<float> confidence;
};

struct AiOutputContract {
    std::optional<std::string> summary;
    std::vector<ProposalContract> proposals;
};

// Whether a reference given by the model is one of the supplied ones.
bool source_refs_match(const Json& given, const Json& supplied);

// The snapshot's references, prepared once per answer: every proposal of the answer
// (and every proposal checked on its own) looks them up without converting them again.
class SnapshotRefs {
public:
    explicit SnapshotRefs(std::vector<Json> refs);
    // True when source_refs_match holds for some supplied reference.
    bool matches(const Json& given) const;
    const std::vector<Json>& refs() const { return refs_; }

private:
    std::vector<Json> refs_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_identity_;  // source type, key and value
    std::vector<std::size_t> unindexed_;  // objects whose identity values are not plain scalars
};

// The whole answer, or the text of its first fault; one faulty proposal rejects it.
std::variant<AiOutputContract, std::string> parse_secretary_output(std::string_view task_kind, std::string_view answer,
                                                                   const SnapshotRefs& refs);

// What is left of an answer that failed as a whole, for checking its proposals one by
// one: the JSON between the first "{" and the last "}" (none when there is no such JSON),
// its summary when that is a text, and its proposals array elements as given.
struct SecretaryAnswerParts {
    std::optional<Json> json;
    std::optional<std::string> summary;
    std::vector<Json> proposals;
};
SecretaryAnswerParts split_secretary_output(std::string_view answer);

// One proposal element read and checked as if it were the answer's only proposal.
std::variant<ProposalContract, std::string> check_secretary_proposal(const Json& element, const SnapshotRefs& refs);

}  // namespace qalo
