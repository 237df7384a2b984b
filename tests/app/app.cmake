qalo_tests(app plugins_test.cpp program_test.cpp startup_test.cpp system_commands_test.cpp)
