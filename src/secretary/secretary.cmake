qalo_module(secretary
  CORE closed_proposals.cpp fingerprint.cpp proposal_queue.cpp proposals.cpp record_snapshot.cpp rounds.cpp scopes.cpp
  COMMANDS secretary.cpp)
