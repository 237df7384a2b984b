# matters sources: target_sources(qalo_core PRIVATE ...) for db/domain code, target_sources(qalo_shell PRIVATE ...) for commands/
target_sources(qalo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/util/local_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/json_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/item_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/knowledge_deleted.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/record_deletion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/resume_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/calendar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/manual_completion.cpp
)
target_sources(qalo_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/commands/flow.cpp)
