qalo_module(secretary
  CORE closed_proposals.cpp efficiency.cpp field_evidence.cpp fingerprint.cpp insight_checks.cpp proposal_queue.cpp
       proposals.cpp record_snapshot.cpp rounds.cpp scopes.cpp
  COMMANDS secretary.cpp)
