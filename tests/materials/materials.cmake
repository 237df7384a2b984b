qalo_tests(materials extract_test.cpp)
add_dependencies(qalo_tests qalo-pdf-text)
