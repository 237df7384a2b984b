# works tests: target_sources(qalo_tests PRIVATE ...)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/works/activity_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/works/clinical_links_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/works/work_detail_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/works/works_commands_test.cpp
)
