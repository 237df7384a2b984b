#pragma once
#include <cstdint>
#include <string>

#include "util/json.hpp"

// Whether a scheduled run may take an earlier answer: the input fingerprint over the
// evidence, the route, the nearness of its deadlines and the fixed prompt texts, and
// the coverage a snapshot needs before its answer may stand for a later one.
namespace qalo {

struct AnalysisSnapshot;

// SHA-256 hex over the evidence without its hash, its period bounds and its tickets'
// epochs, the route value, the time phases of every positive integer time at `now`
// and the prompt texts.
std::string analysis_input_fingerprint(const AnalysisSnapshot& snapshot, const Json& route, std::int64_t now);

// Nothing cut: no member in the snapshot's or the brief's `truncated`, no digest
// entry with `entry_truncated` true.
bool snapshot_is_complete(const AnalysisSnapshot& snapshot);

}  // namespace qalo
