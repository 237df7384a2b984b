# ai sources: target_sources(qalo_core PRIVATE ...) for db/domain code, target_sources(qalo_shell PRIVATE ...) for commands/
target_sources(qalo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ai/api_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db/provider.cpp
)
target_sources(qalo_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/commands/provider_catalog.cpp)

# The credential store: Secret Service on a desktop, a process map in isolated test mode.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_sources(qalo_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/platform/credentials_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/credentials_secret.cpp
)
target_link_libraries(qalo_platform PRIVATE PkgConfig::LIBSECRET)

# Model calls: request URLs, bodies and headers, transport, reply parsing, recovery.
find_package(CURL REQUIRED)
target_sources(qalo_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ai/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/adapters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/output_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/model_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/model_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ai/transport.cpp
)
target_link_libraries(qalo_core PUBLIC CURL::libcurl)
