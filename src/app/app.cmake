qalo_ui_bundle(${CMAKE_CURRENT_BINARY_DIR}/embedded_ui.cpp embedded_ui_assets)
target_sources(qalo_shell PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/page_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_geometry.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_ui.cpp
)
