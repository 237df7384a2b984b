# qalo_embed(<target-cpp> <function-name> <base-dir> <files...>)
# Generates a source file defining `std::span<const qalo::EmbeddedFile> <function-name>()`
# holding the files' bytes, rebuilt when any of them changes.
function(qalo_embed OUT FUNC BASE)
  set(files ${ARGN})
  set(deps)
  foreach(f IN LISTS files)
    list(APPEND deps "${BASE}/${f}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT "${OUT}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${OUT} -DFUNC=${FUNC} -DBASE=${BASE} "-DFILES=${files_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    COMMENT "Embedding ${FUNC}"
    VERBATIM)
endfunction()
