#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

// The model must back each misleading field of a proposal with a pointer into the
// snapshot it was sent and a verbatim quote found there. The checks read the snapshot
// document (the value form of the snapshot, converted once per answer by the caller);
// a null document means the conversion failed.
namespace qalo {

struct ProposalContract;

// The value at a JSON Pointer (RFC 6901), or null when it does not resolve.
const Json* resolve_snapshot_pointer(const Json& document, std::string_view path);

// The snapshot member that shows the record of that kind and id, or null.
const Json* find_snapshot_record(const Json& document, std::string_view kind, std::int64_t id);

// True when the lowercased text holds no hedge or negation cue.
bool is_plain_statement(std::string_view text);

// True when the quote occurs in the text and the 12 characters before its first
// occurrence hold no negation cue.
bool quote_not_negated(std::string_view text, std::string_view quote);

// Checks one proposal and normalises it in place: null payload members dropped, the
// work of an update filled from its record, revision stamps written. The first fault
// as one sentence naming the field.
std::optional<std::string> validate_field_evidence(ProposalContract& proposal, const Json* document);

// A fault of these checks as the user reads it: the field by its name in the view, and
// without the instruction meant for the model ("请补充 field_evidence …"). Other texts
// come back as they are.
std::string evidence_fault_for_user(std::string_view fault);

}  // namespace qalo
