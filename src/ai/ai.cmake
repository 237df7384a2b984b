# Provider records, routes and keys; model calls over three protocols through libcurl.
find_package(CURL REQUIRED)
qalo_module(ai
  CORE adapters.cpp api_keys.cpp catalog.cpp error.cpp http_exchange.cpp model_call.cpp model_directory.cpp model_limits.cpp
       model_refresh.cpp opencode.cpp output_format.cpp provider.cpp provider_connections.cpp provider_models.cpp
       provider_store.cpp provider_tests.cpp response.cpp routes.cpp transport.cpp url.cpp
  COMMANDS ai.cpp)
target_link_libraries(qalo_core PUBLIC CURL::libcurl)
