# The desktop facilities: GTK on a thread of its own, and the headless stand-ins.
qalo_embed(${CMAKE_CURRENT_BINARY_DIR}/embedded_tray_icon.cpp embedded_tray_icon
  ${CMAKE_CURRENT_LIST_DIR}/assets tray-icon.png)
target_sources(qalo_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gtk_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shortcut_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_headless.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_tray_icon.cpp
)
