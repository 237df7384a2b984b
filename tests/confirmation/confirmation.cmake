qalo_tests(confirmation apply_insight_test.cpp confirmation_test.cpp undo_test.cpp lifecycle_test.cpp)
