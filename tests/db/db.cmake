qalo_tests(db connection_test.cpp json_rows_test.cpp migrations_test.cpp recovery_test.cpp shared_connection_test.cpp)
