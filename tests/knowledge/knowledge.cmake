qalo_tests(knowledge deleted_sources_test.cpp)
