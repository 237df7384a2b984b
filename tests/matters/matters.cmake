qalo_tests(matters calendar_events_test.cpp capture_context_test.cpp inbox_test.cpp manual_completion_test.cpp
  streamed_lists_test.cpp tasks_test.cpp today_test.cpp)
