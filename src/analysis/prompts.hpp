#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/adapters.hpp"

// The model requests of the two analysis runs: the header, the secretary's action
// specification, the input contract and the rules of the run kind as the system
// prompt; the snapshot's prompt form as the one user message.
namespace qalo {

struct AnalysisSnapshot;

// The fixed texts are also inputs of the reuse fingerprint: changing either one makes
// every scheduled run call the model again.
extern const std::string_view secretary_action_spec;
extern const std::string_view analysis_input_contract;

ModelRequest build_analysis_prompt(std::string_view model_id, const AnalysisSnapshot& snapshot);
ModelRequest build_work_draft_prompt(std::string_view model_id, const AnalysisSnapshot& snapshot,
                                     std::optional<std::int64_t> focus_work_id);

}  // namespace qalo
