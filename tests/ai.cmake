# ai tests: target_sources(qalo_tests PRIVATE ...)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ai/api_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/catalog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/error_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/provider_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/routes_test.cpp
)
