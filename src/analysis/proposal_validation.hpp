#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "contracts/secretary_output.hpp"
#include "util/coded_error.hpp"
#include "util/json.hpp"

// Whether an analysis answer can become proposals: the output contract, the expert and
// field evidence checks, then the focused inbox item, the ownership of cited records and
// the focused project. The proposals come back as the checks changed them.
namespace qalo {

struct AnalysisSnapshot;

// The snapshot prepared once per answer: its references and its value form, shared by
// the whole answer and by every proposal checked on its own.
class ProposalEvidence {
public:
    explicit ProposalEvidence(const AnalysisSnapshot& snapshot);
    ProposalEvidence(const ProposalEvidence&) = delete;
    ProposalEvidence& operator=(const ProposalEvidence&) = delete;

    const AnalysisSnapshot& snapshot() const { return *snapshot_; }
    const SnapshotRefs& refs() const { return refs_; }
    // Null when the snapshot could not be converted.
    const Json* document() const { return document_ ? &*document_ : nullptr; }
    // The work of the first brief fact of that type and entity, in the order the
    // ownership check searches the fact lists; none when no fact matches or it has none.
    std::optional<std::int64_t> brief_fact_work(const std::string& type, std::int64_t entity_id) const;

private:
    const AnalysisSnapshot* snapshot_;
    SnapshotRefs refs_;
    std::optional<Json> document_;
    std::unordered_map<std::string, std::optional<std::int64_t>> fact_works_;
};

// All or nothing: the first failing check rejects the whole text with its message.
std::variant<AiOutputContract, std::string> validate_model_proposals(const ProposalEvidence& evidence,
                                                                     std::string_view task_kind,
                                                                     std::string_view answer);

// One proposal element of an answer checked as if it were the answer's only proposal.
std::variant<ProposalContract, std::string> validate_model_proposal(const ProposalEvidence& evidence,
                                                                    const Json& element);

// An answer as persisting takes it: the accepted proposals (all of a valid answer, else
// those that pass one by one among the first 50), the answer's summary and the warnings
// for everything that did not become a proposal, in the order they arose.
// A warning as stored with the answer: its text, and its code with the values it names
// ({code, params, text}) for the page to word in its own language.
struct AnswerNotice {
    std::string text;
    Json coded;
};
AnswerNotice notice_of(const Refusal& coded);

struct ValidatedAnswer {
    std::optional<std::string> summary;
    std::vector<ProposalContract> proposals;
    std::vector<AnswerNotice> warnings;
    // Failed as a whole and not one proposal could be read from it.
    bool unreadable = false;
};

ValidatedAnswer validate_analysis_answer(const ProposalEvidence& evidence, std::string_view answer);
ValidatedAnswer validate_analysis_answer(const AnalysisSnapshot& snapshot, std::string_view answer);

}  // namespace qalo
