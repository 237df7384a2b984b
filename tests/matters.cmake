# matters tests: target_sources(qalo_tests PRIVATE ...)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/matters/tasks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matters/inbox_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matters/points_and_calendar_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matters/completion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matters/local_time_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matters/shared_readers_test.cpp
)
