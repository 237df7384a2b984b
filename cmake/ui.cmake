# qalo_ui_bundle(<target-cpp> <function-name>)
# Builds the front end in ui/ with npm and generates a source file defining
# `std::span<const qalo::EmbeddedFile> <function-name>()` with every file of ui/dist,
# named relative to it ("index.html", "assets/index-<hash>.js").
#
# Run as a script (-P) with QALO_UI_EMBED set, this file lists BASE and hands the
# names to embed_script.cmake: the names carry content hashes, so they are only
# known after the bundle is built.

if(CMAKE_SCRIPT_MODE_FILE AND QALO_UI_EMBED)
  file(GLOB_RECURSE dist_files LIST_DIRECTORIES false RELATIVE "${BASE}" "${BASE}/*")
  list(SORT dist_files)
  list(FIND dist_files "index.html" index_at)
  if(index_at EQUAL -1)
    message(FATAL_ERROR "ui bundle in ${BASE} has no index.html")
  endif()
  string(REPLACE ";" "|" FILES "${dist_files}")
  include("${CMAKE_CURRENT_LIST_DIR}/embed_script.cmake")
  return()
endif()

function(qalo_ui_bundle OUT FUNC)
  find_program(QALO_NPM npm REQUIRED)
  set(ui "${PROJECT_SOURCE_DIR}/ui")
  set(dist "${ui}/dist")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp")

  # npm keeps its own copy of the lock in node_modules: absent or older than
  # package-lock.json means the installed packages are missing or stale.
  set(installed "${ui}/node_modules/.package-lock.json")
  add_custom_command(
    OUTPUT "${installed}"
    COMMAND "${QALO_NPM}" ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch "${installed}"
    DEPENDS "${ui}/package-lock.json" "${ui}/package.json"
    WORKING_DIRECTORY "${ui}"
    COMMENT "Installing the front end's packages (npm ci)"
    VERBATIM)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ui}/src/*" "${ui}/public/*")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${QALO_NPM}" run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${installed}" ${sources} "${ui}/index.html" "${ui}/vite.config.ts" "${ui}/job_table.ts" "${ui}/tsconfig.json"
            "${ui}/package.json" "${PROJECT_SOURCE_DIR}/CMakeLists.txt" "${PROJECT_SOURCE_DIR}/src/jobs/job_request.cpp"
    WORKING_DIRECTORY "${ui}"
    COMMENT "Building the front end (npm run build)"
    VERBATIM)

  add_custom_command(
    OUTPUT "${OUT}"
    COMMAND ${CMAKE_COMMAND} -DQALO_UI_EMBED=ON "-DOUT=${OUT}" "-DFUNC=${FUNC}" "-DBASE=${dist}"
            -P "${PROJECT_SOURCE_DIR}/cmake/ui.cmake"
    DEPENDS "${stamp}" "${PROJECT_SOURCE_DIR}/cmake/ui.cmake" "${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake"
    COMMENT "Embedding ${FUNC}"
    VERBATIM)
endfunction()
