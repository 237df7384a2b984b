# Tests of the system half of the Linux layer.
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opener_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devtools_pipe_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser_window_test.cpp
)
