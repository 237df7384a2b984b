qalo_tests(reports brief_snapshot_test.cpp brief_summary_test.cpp briefs_test.cpp)
