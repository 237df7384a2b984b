qalo_tests(materials extract_test.cpp store_lock_test.cpp)
add_dependencies(qalo_tests qalo-pdf-text)
