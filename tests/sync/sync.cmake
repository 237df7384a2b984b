qalo_tests(sync formats_test.cpp capture_fold_test.cpp scenarios_test.cpp state_files_test.cpp random_sync_test.cpp)
