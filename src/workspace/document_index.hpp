#pragma once
#include <cstdint>
#include <string>

#include "workspace/document_index_store.hpp"

namespace qalo {

struct DbSession;
struct WorkspaceWalk;

// Brings the workspace's document index up to date. The workspace's own stored root
// must pass the user-folder check first (a Refusal otherwise, nothing written).
// The walk, the reading and the cache writes run outside the session's lock; rows
// are written in batches. Throws DbError (or DbNotInitialized from a shared session).
DocumentIndexResult index_workspace_documents(const DbSession& db, std::int64_t workspace_id,
                                              const std::string& root);
// The same over the walk of the reconcile's inventory scan.
DocumentIndexResult index_workspace_documents(const DbSession& db, std::int64_t workspace_id,
                                              const WorkspaceWalk& walk);

}  // namespace qalo
