qalo_tests(reports report_store_test.cpp contract_test.cpp run_test.cpp inputs_test.cpp)
