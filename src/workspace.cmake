# workspace sources: the inventory walk and scan, the document index, the background reconcile
target_sources(qalo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/db/documents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace/document_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace/inventory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace/reconcile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace/walk.cpp
)
# store and commands
target_sources(qalo_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/db/workspace.cpp)
target_sources(qalo_shell PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/commands/workspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace/watcher.cpp
)
