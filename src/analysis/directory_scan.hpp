#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace qalo {

class CognitionPass;
class Connection;

// Before a run reads the workbench: rescans and indexes every enabled listed folder
// that exists (every enabled one without a list), then rebuilds every digest, all on
// a connection of its own. The first failure ends it as a CommandError with its text.
void scan_workspaces_for_run(const std::optional<std::vector<std::int64_t>>& workspace_ids);
// The same on the caller's own connection, the digests rebuilt in the caller's pass
// over it, so that what follows in that pass reuses them.
void scan_workspaces_for_run(Connection& own, CognitionPass& digests,
                             const std::optional<std::vector<std::int64_t>>& workspace_ids);

}  // namespace qalo
