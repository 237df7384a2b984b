qalo_tests(cognition ordering_test.cpp relevance_test.cpp)
