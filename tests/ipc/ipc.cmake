# The test client speaks Beast; the Boost target is only imported in src/.
find_package(Boost 1.74 REQUIRED)
qalo_tests(ipc dispatcher_test.cpp path_arguments_test.cpp server_test.cpp ws_session_test.cpp)
qalo_tests(support ipc_client.cpp)
