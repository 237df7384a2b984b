target_sources(qalo_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cpp)
