qalo_tests(cognition digest_test.cpp ordering_test.cpp relevance_test.cpp)
