qalo_tests(ai api_keys_test.cpp catalog_test.cpp error_test.cpp model_call_test.cpp model_directory_test.cpp model_limits_test.cpp
  provider_commands_test.cpp provider_store_test.cpp request_building_test.cpp response_test.cpp routes_test.cpp task_keys_test.cpp
  transport_test.cpp)
# The fake vendor: Debian ships cpp-httplib as a compiled library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
qalo_tests(support fake_vendor.cpp)
target_link_libraries(qalo_tests PRIVATE PkgConfig::HTTPLIB)
