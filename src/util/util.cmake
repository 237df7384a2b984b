# Knows no domain word. ZIP reading needs the compression libraries.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
qalo_module(util
  CORE atomic_file.cpp temp_file.cpp hash.cpp ids.cpp isolated_mode.cpp json_reader.cpp json_text.cpp json_writer.cpp local_time.cpp relevance.cpp siphash.cpp batch_preparer.cpp
       memory.cpp os_error.cpp spawn.cpp subprocess.cpp text_checks.cpp thread_pool.cpp time.cpp user_message.cpp utf8.cpp
       zip_reader.cpp zip_writer.cpp)
target_link_libraries(qalo_core PRIVATE ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)
