# works sources: target_sources(qalo_core PRIVATE ...) for db/domain code, target_sources(qalo_shell PRIVATE ...) for commands/
target_sources(qalo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/db/activity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/activity_rollup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/project_relations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/work.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/work_detail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/work_file_refs.cpp
)
target_sources(qalo_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/commands/works.cpp)
