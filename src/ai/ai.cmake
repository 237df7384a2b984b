# Provider records, routes and keys; model calls over three protocols through libcurl.
find_package(CURL REQUIRED)
qalo_module(ai
  CORE adapters.cpp api_keys.cpp catalog.cpp error.cpp model_call.cpp model_limits.cpp output_format.cpp
       provider.cpp provider_store.cpp response.cpp routes.cpp transport.cpp url.cpp
  COMMANDS ai.cpp)
target_link_libraries(qalo_core PUBLIC CURL::libcurl)
