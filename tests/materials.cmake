# Document text extraction tests: the fixtures build ZIP archives with every method.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/util/subprocess_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/util/zip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/materials/extract_test.cpp
)
target_link_libraries(qalo_tests PRIVATE ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)
add_dependencies(qalo_tests qalo-pdf-text)
