qalo_tests(reports report_store_test.cpp contract_test.cpp run_test.cpp inputs_test.cpp
           brief_snapshot_test.cpp brief_summary_test.cpp briefs_test.cpp)
