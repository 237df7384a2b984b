#pragma once

namespace qalo {

// QALO_ISOLATED_TEST is exactly "1": local-only model endpoints, an in-memory
// credential store, test directories and a separate single-instance name.
bool isolated_test_mode();

}  // namespace qalo
