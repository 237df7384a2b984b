qalo_tests(materials blob_store_test.cpp extract_shape_test.cpp extract_test.cpp material_commands_test.cpp model_reading_test.cpp segments_test.cpp store_lock_test.cpp
  unread_materials_test.cpp)
add_dependencies(qalo_tests qalo-pdf-text)
