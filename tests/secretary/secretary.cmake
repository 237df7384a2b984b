qalo_tests(secretary field_evidence_test.cpp fingerprint_test.cpp insight_checks_test.cpp proposal_queue_test.cpp proposals_test.cpp rounds_test.cpp scopes_test.cpp)
