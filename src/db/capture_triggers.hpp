#pragma once

namespace qalo {

class Connection;

// Installs the triggers that capture row changes for folder sync. Runs after the
// migrations on every connection.
void install_sync_capture_triggers(Connection& connection);

}  // namespace qalo
