pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
include(${CMAKE_CURRENT_LIST_DIR}/gtk.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/system.cmake)
# The credential store: Secret Service on a desktop, a process map in isolated test mode.
target_sources(qalo_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/credentials_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials_secret.cpp
)
target_link_libraries(qalo_platform PRIVATE PkgConfig::LIBSECRET)
