qalo_tests(activity activity_test.cpp)
