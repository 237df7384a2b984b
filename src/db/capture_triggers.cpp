#include "db/capture_triggers.hpp"

#include "db/connection.hpp"

namespace qalo {

// Folder sync is not built yet, so there are no capture triggers to install.
void install_sync_capture_triggers(Connection&) {}

}  // namespace qalo
