qalo_tests(backup archive_test.cpp backup_commands_test.cpp restore_startup_test.cpp restore_test.cpp service_test.cpp storage_test.cpp)
