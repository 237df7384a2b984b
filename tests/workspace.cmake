# workspace tests: target_sources(qalo_tests PRIVATE ...)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/workspace/document_index_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace/inventory_test.cpp
)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/workspace/watcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace/workspace_commands_test.cpp
)
