qalo_tests(db background_checkpoints_test.cpp connection_test.cpp error_test.cpp json_rows_test.cpp migrations_test.cpp recovery_test.cpp shared_connection_test.cpp)
