#pragma once
#include <string>
#include <string_view>

namespace qalo {

class Connection;
struct ModelProposal;

// Letters and digits only, lower-cased: titles that differ in case, spaces or
// punctuation are one title.
std::string normalized_proposal_title(std::string_view title);

// True when the secretary would propose again what the user finished or threw away:
// a related proposal that is gone or elsewhere, an update of a closed record, or the
// title of a closed proposal of the same work (or of a shared scope without a work).
bool check_against_closed_proposals(Connection& connection, const ModelProposal& proposal);

}  // namespace qalo
