# The system half of the Linux layer: single instance, processes, autostart,
# the opener, the browser window and the folder watcher.
target_sources(qalo_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devtools_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_watch.cpp
)
target_compile_definitions(qalo_platform PRIVATE QALO_WINDOW_CLASS="${QALO_WINDOW_CLASS}")
