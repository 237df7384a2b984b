/*
 * Computes a print by which an earlier answer can be matched to the present input, and tells
 * whether a snapshot was cut. The snapshot becomes a JSON value, fields that can move without a
 * change of content are removed, and the rest is hashed with the route, the prompt texts and the
 * time phases. The phases let the clock count without putting `now` itself into the hash.
 */
#include "analysis/reuse.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "analysis/prompts.hpp"
#include "analysis/snapshot.hpp"
#include "contracts/prompt_header.hpp"
#include "util/hash.hpp"
#include "util/json_text.hpp"

namespace qalo {
namespace {

// Only integers under these names get a phase. A time under another name still enters the hash as
// evidence, but its approach does not change the print.
constexpr std::array<std::string_view, 6> time_keys{"due_at", "end_at", "start_at", "follow_up_at", "scheduled_end",
                                                    "scheduled_start"};

bool is_time_key(std::string_view key) {
    for (const std::string_view k : time_keys) {
        if (k == key) return true;
    }
    return false;
}

// Depth first, members in the value form's byte order; a phase carries only whether
// the time has passed or is within the hour, so unchanged evidence keeps its print.
void collect_phases(const Json& value, std::int64_t now, Json& phases) {
    if (value.is_array()) {
        for (const Json& item : value) collect_phases(item, now, phases);
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const Json& member = it.value();
        if (is_time_key(key) && member.is_number_integer()) {
            // An unsigned value above the int64 range becomes 0 and is dropped by the test below,
            // instead of being read as a wrapped number.
            const bool fits = member.is_number_unsigned()
                                  ? member.get<std::uint64_t>() <=
                                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  : true;
            const std::int64_t at = fits ? member.get<std::int64_t>() : 0;
            // With `at` 10000 the flags are false, false at 6000; false, true from 6400; and true,
            // true from 10000, so time alone changes the print at those two crossings. `at > 0`
            // also keeps the subtraction from overflowing.
            if (at > 0) phases.push_back(Json::array({key, at, now >= at, now >= at - 3600}));
        }
        collect_phases(member, now, phases);
    }
}

}  // namespace

std::string analysis_input_fingerprint(const AnalysisSnapshot& snapshot, const Json& route, std::int64_t now) {
    Json evidence = snapshot_value(snapshot);
    evidence.erase("snapshot_hash");
    // The period bounds go at both levels, so a shifted window over the same content does not by
    // itself change the print.
    evidence.erase("period_start");
    evidence.erase("period_end");
    if (auto brief = evidence.find("brief"); brief != evidence.end() && brief->is_object()) {
        brief->erase("period_start");
        brief->erase("period_end");
    }
    // A user's decision raises a round's epoch without changing what the scope holds;
    // each ticket's own fingerprint already stands for the content.
    if (auto tickets = evidence.find("round_tickets"); tickets != evidence.end() && tickets->is_array()) {
        for (Json& ticket : *tickets) {
            if (ticket.is_object()) ticket.erase("epoch");
        }
    }
    // Collected from the trimmed evidence and before the move below, after which there would be
    // nothing left to walk.
    Json phases = Json::array();
    collect_phases(evidence, now, phases);
    Json input = Json::object();
    input["evidence"] = std::move(evidence);
    input["input_contract"] = std::string(analysis_input_contract);
    input["prompt"] = std::string(prompt_version);
    input["route"] = route;
    input["spec"] = std::string(secretary_action_spec);
    input["time_phases"] = std::move(phases);
    return sha256_hex(canonical_json_text(input));
}

bool snapshot_is_complete(const AnalysisSnapshot& snapshot) {
    if (!snapshot.truncated.empty() || !snapshot.brief.truncated.empty()) return false;
    for (const Json& entry : snapshot.project_cognition) {
        const auto cut = entry.find("entry_truncated");
        // A missing or non-boolean flag counts as not cut. attach_round_history sets it on the
        // work digests it adds.
        if (cut != entry.end() && cut->is_boolean() && cut->get<bool>()) return false;
    }
    return true;
}

}  // namespace qalo
