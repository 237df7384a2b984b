# The desktop facilities: GTK on a thread of its own, in a module loaded only when a
# display is used; the headless stand-ins and the loader stay in the program.
qalo_embed(${CMAKE_CURRENT_BINARY_DIR}/embedded_tray_icon.cpp embedded_tray_icon
  ${CMAKE_CURRENT_LIST_DIR}/assets tray-icon.png)
add_library(qalo-desktop-gtk MODULE
  ${CMAKE_CURRENT_LIST_DIR}/gtk_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shortcut_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/activator_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_text.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_tray_icon.cpp
)
set_target_properties(qalo-desktop-gtk PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(qalo-desktop-gtk PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qalo-desktop-gtk PRIVATE PkgConfig::GTK3 PkgConfig::APPINDICATOR PkgConfig::LIBNOTIFY
  PkgConfig::KEYBINDER PkgConfig::X11 Threads::Threads)
target_link_options(qalo-desktop-gtk PRIVATE -Wl,--no-undefined)
target_sources(qalo_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/desktop_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_headless.cpp
)
target_compile_definitions(qalo_platform PRIVATE QALO_GTK_MODULE_PATH="$<TARGET_FILE:qalo-desktop-gtk>")
target_link_libraries(qalo_platform PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(qalo_platform qalo-desktop-gtk)
