# ai tests: target_sources(qalo_tests PRIVATE ...)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ai/api_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/catalog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/error_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/provider_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/routes_test.cpp
)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ai/request_building_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/response_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/model_call_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/model_limits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/fake_vendor.cpp
)
# The fake vendor: Debian ships cpp-httplib as a compiled library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(qalo_tests PRIVATE PkgConfig::HTTPLIB)
