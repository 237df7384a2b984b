# The ZIP fixtures build archives with every method.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
qalo_tests(util helper_queue_test.cpp json_reader_test.cpp json_writer_test.cpp local_time_test.cpp subprocess_test.cpp text_checks_test.cpp
  user_message_test.cpp util_test.cpp zip_reader_test.cpp zip_writer_test.cpp)
target_link_libraries(qalo_tests PRIVATE ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)
