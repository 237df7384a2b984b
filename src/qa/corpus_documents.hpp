#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/evidence_pack.hpp"

namespace qalo {

class Connection;

// Excerpts of the indexed documents of the scope's enabled workspaces (`scope` a JSON
// list of work ids, empty for all) that lie within their roots, the 24 whose names and
// summaries the question hits most; counts them, the unreadable and the omitted in `pack`.
std::vector<Evidence> select_document_sources(Connection& connection, EvidencePack& pack, const std::string& scope,
                                              const RetrievalQuery& query);

}  // namespace qalo
