qalo_tests(search search_test.cpp)
