qalo_tests(secretary fingerprint_test.cpp proposal_queue_test.cpp proposals_test.cpp rounds_test.cpp scopes_test.cpp)
