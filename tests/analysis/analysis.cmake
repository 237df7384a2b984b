qalo_tests(analysis analysis_input_test.cpp brief_bullets_test.cpp catalogs_test.cpp collect_test.cpp directions_test.cpp
  persist_result_test.cpp proposal_validation_test.cpp request_scope_test.cpp reuse_test.cpp round_history_test.cpp
  run_test.cpp runs_test.cpp snapshot_format_test.cpp work_draft_test.cpp)
