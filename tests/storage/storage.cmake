qalo_tests(storage paths_test.cpp)
