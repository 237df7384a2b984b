qalo_tests(app installed_program_test.cpp page_events_test.cpp plugins_test.cpp program_test.cpp startup_test.cpp system_commands_test.cpp)
# The install test installs the build it belongs to, icons included.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/app/installed_program_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "QALO_CMAKE_COMMAND=\"${CMAKE_COMMAND}\";QALO_BUILD_DIR=\"${PROJECT_BINARY_DIR}\"")
if(TARGET qalo_icons)
  add_dependencies(qalo_tests qalo_icons)
endif()
