qalo_module(confirmation
  CORE apply_insight.cpp apply_proposal.cpp change_capture.cpp confirmation.cpp receipts.cpp
  COMMANDS confirmation.cpp)
