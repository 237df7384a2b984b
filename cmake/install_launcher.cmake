# Run by `cmake --install`: writes the launcher for the prefix being installed into.
set(QALO_EXEC "${CMAKE_INSTALL_PREFIX}/bin/qalo-desktop")
if(QALO_EXEC MATCHES "[\"`$\\\\]")
  message(FATAL_ERROR "The launcher cannot name a program at ${QALO_EXEC}")
elseif(NOT QALO_EXEC MATCHES "^[A-Za-z0-9/._+-]+$")
  set(QALO_EXEC "\"${QALO_EXEC}\"")
endif()
# One file per destination, so that installs into several prefixes at once do not mix.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(launcher "${QALO_LAUNCHER_DIR}/${destination}/${QALO_APP_ID}.desktop")
configure_file("${QALO_LAUNCHER_TEMPLATE}" "${launcher}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${launcher}")
# Earlier builds named the launcher and icons com.vendro.qalo-desktop: the menu would list both.
file(GLOB previous_names
  "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.vendro.qalo-desktop.desktop"
  "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/*/apps/com.vendro.qalo-desktop.*")
if(previous_names)
  file(REMOVE ${previous_names})
endif()
