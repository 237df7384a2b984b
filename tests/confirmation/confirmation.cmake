qalo_tests(confirmation confirmation_test.cpp undo_test.cpp lifecycle_test.cpp)
