# Document text extraction: the DOCX and text branches, and the PDF helper process that
# bounds poppler in time and memory. The helper uses poppler's own text layer (Debian's
# libpoppler-private-dev), which gives the text and where its words lie in one pass.
find_package(LibXml2 REQUIRED)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler)

add_executable(qalo-pdf-text ${CMAKE_CURRENT_LIST_DIR}/pdf_text_main.cpp ${CMAKE_CURRENT_LIST_DIR}/pdf_lines.cpp)
target_include_directories(qalo-pdf-text PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qalo-pdf-text PRIVATE PkgConfig::POPPLER ICU::uc)
set_target_properties(qalo-pdf-text PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

qalo_module(materials
  CORE blob_store.cpp extract.cpp extract_docx.cpp extract_html.cpp extract_pdf.cpp extract_text_shape.cpp
       material_notes.cpp material_rows.cpp model_reading.cpp model_reading_outcome.cpp segments.cpp store_lock.cpp text_decoding.cpp
  COMMANDS materials.cpp)
target_link_libraries(qalo_core PRIVATE LibXml2::LibXml2)
# The helper is looked for beside the running program, then where the build put it.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/extract_pdf.cpp PROPERTIES
  COMPILE_DEFINITIONS "QALO_PDF_TEXT_BUILD_PATH=\"$<TARGET_FILE:qalo-pdf-text>\"")
# Everything that links the core (the program, tests, benchmarks) ships the helper.
add_dependencies(qalo_core qalo-pdf-text)
