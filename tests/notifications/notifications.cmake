qalo_tests(notifications reminders_test.cpp)
