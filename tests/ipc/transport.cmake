# The test client speaks Beast; the Boost target is only imported in src/.
find_package(Boost 1.74 REQUIRED)
target_sources(qalo_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/ipc_client.cpp
)
