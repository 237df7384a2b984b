# The install step: the program with its GTK module and PDF helper in a folder of their
# own (each finds the others beside itself), bin/qalo-desktop linking to it, the
# launcher and the icons. `cmake --install build --prefix P`; `cpack` makes a .deb.
set(QALO_PRIVATE_DIR lib/qalo-desktop)
install(TARGETS qalo-desktop qalo-pdf-text RUNTIME DESTINATION ${QALO_PRIVATE_DIR})
install(TARGETS qalo-desktop-gtk LIBRARY DESTINATION ${QALO_PRIVATE_DIR})

# /proc/self/exe resolves the link, so the program still looks beside its real path.
set(link_dir ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${link_dir})
file(CREATE_LINK ../${QALO_PRIVATE_DIR}/qalo-desktop ${link_dir}/qalo-desktop SYMBOLIC)
install(FILES ${link_dir}/qalo-desktop DESTINATION bin)

# The launcher names the program by its installed path, known only when installing
# (--prefix may differ from the configured prefix).
install(CODE "set(QALO_APP_ID \"${QALO_APP_ID}\")
set(QALO_WINDOW_CLASS \"${QALO_WINDOW_CLASS}\")
set(QALO_LAUNCHER_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/launcher.desktop.in\")
set(QALO_LAUNCHER_DIR \"${PROJECT_BINARY_DIR}/launcher\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_launcher.cmake)

# Icons: the brand mark as drawn, and PNGs made from it at build time.
set(brand_svg ${PROJECT_SOURCE_DIR}/ui/public/brand/qalo-loop.svg)
install(FILES ${brand_svg} DESTINATION share/icons/hicolor/scalable/apps RENAME ${QALO_APP_ID}.svg)
find_program(QALO_RSVG_CONVERT rsvg-convert)
if(QALO_RSVG_CONVERT)
  set(pngs)
  foreach(size 48 128 256)
    set(png ${PROJECT_BINARY_DIR}/icons/${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons
      COMMAND ${QALO_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${brand_svg}
      DEPENDS ${brand_svg}
      COMMENT "Drawing the ${size} px icon"
      VERBATIM)
    list(APPEND pngs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${QALO_APP_ID}.png)
  endforeach()
  add_custom_target(qalo_icons ALL DEPENDS ${pngs})
else()
  message(WARNING "rsvg-convert not found (librsvg2-bin): only the scalable icon is installed")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/data/copyright DESTINATION share/doc/qalo-desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qalo-desktop)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop workbench for a researcher's projects, experts and day")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Qalo Desktop maintainers <maintainers@qalo.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Started, not linked: the window's browser and the file manager's opener.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, xdg-utils")
# The interface is Chinese by default: without a CJK font every label is a box.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei")
include(CPack)
